// An in-memory serial line for the link fuzz programs: stands in for libtwine's SerialPort,
// each request written makes the next burst of fuzz bytes the line's reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"

namespace FuzzLine {

// One exchange of a fuzz input: which request the harness makes, and the bytes that then
// arrive on the line.
struct Exchange {
  std::uint8_t request;
  std::vector<std::uint8_t> reply;
};

// Splits an input into exchanges: [request][length, 2 bytes, big-endian][length bytes]...;
// a length beyond the input's end takes what is left.
std::vector<Exchange> split(std::uint8_t const* data, std::size_t size);

// Starts a new input: the replies queued, in the order of the requests to come. The link's
// receive buffer is `receiveSize` bytes long and starts where the link's first read lands:
// every read at that start poisons the whole buffer for AddressSanitizer, and each read
// unpoisons only the bytes that arrived, so a reply read from bytes the line never delivered
// (stale bytes of an earlier reply) is reported.
void start(std::vector<Exchange> exchanges, std::size_t receiveSize);

// Ends the input: the receive buffer is whole memory again before the link is destroyed.
void finish();

// Requests written since `start`.
std::size_t requestsWritten();

// One input of a link program: its first 16 exchanges queued on the line, a `Link` opened on
// it, `request(link, which)` made once per exchange, in order; every request must reach the
// line.
template <class Link, class Request>
void serve(std::uint8_t const* data, std::size_t size, std::size_t receiveSize, Request request) {
  auto exchanges = split(data, size);
  if (exchanges.size() > 16) exchanges.resize(16);
  std::vector<unsigned> requests;
  for (auto const& e : exchanges) requests.push_back(e.request);
  start(std::move(exchanges), receiveSize);
  {
    Link link("fuzz-line");
    Fuzz::check(link.connected);
    for (unsigned which : requests) request(link, which);
    finish();
  }
  Fuzz::check(requestsWritten() == requests.size());
}

}  // namespace FuzzLine
