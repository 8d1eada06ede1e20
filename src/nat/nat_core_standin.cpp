// What the core's tests set for the NAT services they do not run.
#include "datapipe/dpstandin.h"
#include "nat/nat_core.h"

nat_standin_answers nat_answers;
