// The binding of PPP interfaces to datapipes: start and stop of the layer,
// which sets up the datapipe environment with the host's services.
#pragma once

#include "core/knolt_pppdpenv.h"

struct dpenv_table;

// Starts the layer with that many interfaces: copies the host's allocator,
// release and three print functions into the binding's environment table
// and starts the datapipe environment on it. 0, or -1.
int PPPDP_init(int ifaces, void* unused, const pppdp_env* env);
void PPPDP_exit();

// The binding's environment table (zero until PPPDP_init).
extern dpenv_table datapipeenv;
