// The configuration file's option tables: each key, where its value goes and the parser
// tables built from the defaults.
#pragma once

#include <confuse.h>

#include <deque>
#include <string>
#include <vector>

#include "quelda/core/Config.hpp"

namespace Quelda::ConfigOptions {

// The parser tables for one parse, with every default taken from `defaults`. They must
// outlive the parser context made from root().
class ParserTables {
public:
  explicit ParserTables(Config const& defaults);
  ParserTables(ParserTables const&) = delete;
  ParserTables& operator=(ParserTables const&) = delete;

  cfg_opt_t* root() { return _sections.back().data(); }

private:
  std::deque<std::vector<cfg_opt_t>> _sections;  // children before their parents, root last
  std::deque<std::string> _texts;                // string defaults the tables point into
};

// Copies every value of a successfully parsed file into `config`, applying the value rules.
void copyParsedValues(cfg_t* parsed, Config& config);

}  // namespace Quelda::ConfigOptions
