// Reading "KIND[,key=value]..." fault texts and their numbers.
#include "sim_pty/fault_text.h"

#include <cerrno>
#include <cstdlib>

namespace sim {

// Writes kind and items only once every item has parsed, so a failure changes error alone.
// "a,b=1,c=x=y" gives kind "a" and items {b, 1} and {c, x=y}, since each item splits at its first
// '='.
bool splitFaultText(const std::string& text, std::string& kind, FaultItems& items, std::string& error) {
  FaultItems found;
  std::size_t pos = text.find(',');
  while (pos != std::string::npos) {
    const std::size_t next = text.find(',', pos + 1);
    const std::string item =
        text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      error = "expected key=value, got '" + item + "'";
      return false;
    }
    found.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  kind = text.substr(0, text.find(','));
  items = std::move(found);
  return true;
}

bool parseNumber(const std::string& text, unsigned long max, unsigned long& out) {
  // strtoul takes a sign itself and would turn "-1" into ULONG_MAX.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  // Base 0 reads "0x10" as 16 and "010" as 8. errno reveals overflow, and *end rejects trailing
  // text as in "12ms".
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

}  // namespace sim
