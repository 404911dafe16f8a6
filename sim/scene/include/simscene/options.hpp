// Scene settings by name, shared by the scene program's options and the camera simulator's
// SIMCAM_SCENE text, so both describe a scene the same way.
#pragma once

#include <string>
#include <vector>

#include "simscene/scene.hpp"

namespace SimScene {

// One setting: `key` without dashes, `value` as text. Keys:
//   seed=N  background=C  texture=C  noise=DL  shutter=C  bad-pixels=N  bad-block=X,Y,W,H  shift=DX,DY
//   plume=X,Y,RADIUS,DEPTH  flicker=F  plume-time=START,END,GROW  plume-every=N
//   object=X,Y,VX,VY  object-size=HALF  object-contrast=C
//   hot-spot=X,Y,RADIUS,C  ambient=TAMB,HUMIDITY  tcomp=RANGE,VALUE  vis-size=WxH
// false and a reason in `error` for an unknown key or a malformed value (`config` unchanged).
bool applyOption(SceneConfig& config, std::string const& key, std::string const& value, std::string* error);

// Blank-separated "key=value" settings, as in SIMCAM_SCENE="seed=7 plume=120,80,12,1.5".
bool parseOptions(std::string const& text, SceneConfig& config, std::string* error);

// Every key, in the order above.
std::vector<std::string> optionKeys();

// The keys and their meanings, one per line, for help texts.
std::string optionsHelp();

}  // namespace SimScene
