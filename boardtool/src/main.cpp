// boardtool: the board configuration tool on the board controller's serial line.
#include "boardtool/boardtool.h"

int main(int argc, char* argv[]) {
  return boardtool::run(argc, argv, boardtool::kDevice);
}
