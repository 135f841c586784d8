// An owned Python reference dropped at the end of its scope, for the
// loader's steps that hold several objects at once.
#pragma once

#include "brisel_kiln/src/bind/ref.h"

namespace brisel::kiln::loader {

using bind::Ref;

}  // namespace brisel::kiln::loader
