#include "ppp/pppdp.h"

#include "datapipe/datapipe.h"
#include "support/xxxmsg.h"

dpenv_table datapipeenv{};

int PPPDP_init(int ifaces, void* unused, const pppdp_env* env) {
  (void)ifaces;
  (void)unused;
  if (!env) return -1;
  datapipeenv.malloc = env->malloc;
  datapipeenv.free = env->free;
  datapipeenv.errprint = env->errprint;
  datapipeenv.debugprint = env->debugprint;
  datapipeenv.infoprint = env->infoprint;
  datapipeenv.modules = nullptr;
  datapipeenv.datapipes = nullptr;
  datapipeenv.global_input_filter = nullptr;
  datapipeenv.global_output_filter = nullptr;
  datapipeenv.fw_logfunction = nullptr;
  if (dpenv_init(&datapipeenv) < 0) {
    errmsg("PPPDP_init: dpenv_init() failed");
    return -1;
  }
  return 0;
}

void PPPDP_exit() { dpenv_exit(); }
