#include "ppp/pppdp.h"

#include "datapipe/datapipe.h"
#include "ppp/ppplib.h"
#include "support/ctimer.h"
#include "support/xxxmsg.h"

dpenv_table datapipeenv{};

namespace {

const pppdp_env* pppdp_hostenv;
ctimer* pppdp_second_timer;

void* pppdp_lib_alloc(int kind, size_t size) {
  (void)kind;
  return datapipeenv.malloc(size);
}
void pppdp_lib_free(int kind, void* p) {
  (void)kind;
  datapipeenv.free(p);
}
u32 pppdp_lib_random() { return pppdp_hostenv->random(); }
void pppdp_lib_debug(const char* text) { pppdp_hostenv->debugprint(text); }
int pppdp_lib_enter() { return pppdp_hostenv->enter_critical(); }
void pppdp_lib_leave(int token) {
  (void)token;
  pppdp_hostenv->leave_critical();
}

void pppdp_second(ctimer** t, void* arg) {
  (void)t;
  (void)arg;
  PPPLIB_second();
}

}  // namespace

int PPPDP_init(int ifaces, void* unused, const pppdp_env* env) {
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
  pppdp_hostenv = env;
  if (ifaces < 0) ifaces = 0;
  if (PPPLIB_init(u32(3 * ifaces), u32(ifaces), pppdp_lib_alloc, pppdp_lib_free, pppdp_lib_random,
                  pppdp_lib_debug, pppdp_lib_enter, pppdp_lib_leave, 0) < 0) {
    errmsg("PPPDP_init: PPPLIB_init failed");
    dpenv_exit();
    return -1;
  }
  // Without its tick the library would never time out a request or an
  // idle link: a start without it is no start.
  if (ctimer_setup(&pppdp_second_timer, CTIMER_FLAG_PERIODIC, 1, 1, pppdp_second, nullptr) < 0 ||
      !pppdp_second_timer) {
    errmsg("PPPDP_init: ctimer_setup failed");
    pppdp_second_timer = nullptr;
    PPPLIB_exit();
    dpenv_exit();
    return -1;
  }
  return 0;
}

void PPPDP_exit() {
  if (pppdp_second_timer) ctimer_free_internal(&pppdp_second_timer, CTIMER_KIND_CTIMER);
  pppdp_second_timer = nullptr;
  PPPLIB_exit();
  dpenv_exit();
}
