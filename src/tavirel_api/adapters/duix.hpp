#pragma once
#include "tavirel_api/avatar/duix.hpp"  // the render client's interface lives with the render client
