// The board's answers to well-formed requests, apart from the line that carries them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board_sim/board.h"

namespace sim::board {

// A reply before it is framed: the service byte and the record bytes, in request order.
struct Reply {
  std::uint8_t service = 0;
  std::uint8_t address = kAddress;
  std::vector<Bytes> records;
};

// The reply to a frame whose checksum and address are right; the state takes what a set
// request writes. Nothing (and `why` set) when the board does not answer the request.
std::optional<Reply> answer(BoardState& state, const Bytes& frame, std::string& why);

// The parameter id of a record's bytes.
inline std::uint16_t recordId(const Bytes& record) {
  return static_cast<std::uint16_t>(record[0] << 8 | record[1]);
}

}  // namespace sim::board
