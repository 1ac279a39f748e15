// The 52 blendshape names the face landmarker reports, in its order, written
// out here on their own so that a renamed or dropped shape fails the tests.
#pragma once

#include <string>
#include <vector>

inline const std::vector<std::string>& blendshape_names() {
  static const std::vector<std::string> names = {
      "_neutral",         "browDownLeft",       "browDownRight",     "browInnerUp",
      "browOuterUpLeft",  "browOuterUpRight",   "cheekPuff",         "cheekSquintLeft",
      "cheekSquintRight", "eyeBlinkLeft",       "eyeBlinkRight",     "eyeLookDownLeft",
      "eyeLookDownRight", "eyeLookInLeft",      "eyeLookInRight",    "eyeLookOutLeft",
      "eyeLookOutRight",  "eyeLookUpLeft",      "eyeLookUpRight",    "eyeSquintLeft",
      "eyeSquintRight",   "eyeWideLeft",        "eyeWideRight",      "jawForward",
      "jawLeft",          "jawOpen",            "jawRight",          "mouthClose",
      "mouthDimpleLeft",  "mouthDimpleRight",   "mouthFrownLeft",    "mouthFrownRight",
      "mouthFunnel",      "mouthLeft",          "mouthLowerDownLeft", "mouthLowerDownRight",
      "mouthPressLeft",   "mouthPressRight",    "mouthPucker",       "mouthRight",
      "mouthRollLower",   "mouthRollUpper",     "mouthShrugLower",   "mouthShrugUpper",
      "mouthSmileLeft",   "mouthSmileRight",    "mouthStretchLeft",  "mouthStretchRight",
      "mouthUpperUpLeft", "mouthUpperUpRight",  "noseSneerLeft",     "noseSneerRight"};
  return names;
}
