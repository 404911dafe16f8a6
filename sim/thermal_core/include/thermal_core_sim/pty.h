// The pseudo-terminal pair, under the name this library has always offered it by.
#pragma once

#include "sim_pty/pty.h"
