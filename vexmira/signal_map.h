// Named signal values that the gesture engine and the challenge sequencer
// take: a face measurement name (a blendshape category name, for instance)
// mapped to its value.
#pragma once

#include <string>
#include <unordered_map>

using SignalMap = std::unordered_map<std::string, double>;
