// The datapipe test fixture lives in datapipe_testing.h; this name stays
// for tests written against it before the two were one.
#pragma once

#include "datapipe/datapipe_testing.h"

namespace dp_testing = dptest;
