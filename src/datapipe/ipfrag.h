// The fragment boundary modules (ipfraginput, ipfragoutput, ip6_fraginput,
// ip6_fragoutput) share one class: its init creates the fragment record
// cache, its exit destroys it.
#pragma once

#include "datapipe/datapipe.h"

extern dp_modclass ipfrag_modclass;
