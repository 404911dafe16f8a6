// libtarn, the state-machine framework: include this one header to build a machine.
#pragma once

#include "tarn/exceptions.hpp"
#include "tarn/pass_key.hpp"
#include "tarn/state.hpp"
#include "tarn/state_machine.hpp"
#include "tarn/transition.hpp"
#include "tarn/trigger.hpp"
