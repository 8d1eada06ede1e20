// Stand-in of the PPPoE channel engine until the PPPoE discovery client is
// built (it replaces this part of the file): init and exit are recorded (the
// engine's use count is the caller's, who inits on the first user and exits
// after the last); no channel connects, received frames are recorded and
// freed. The PPPoA and tty engines are real (ppp/pppoa,
// connection/ttychannel).
#include "datapipe/dpstandin_log.h"
#include "ppp/pppchannel.h"

namespace {

int pppoe_init(void* param) {
  dp_standin_log("pppoechannel_init", nullptr, "%p", param);
  return 0;
}
void pppoe_exit() { dp_standin_log("pppoechannel_exit", nullptr, "%s", ""); }

}  // namespace

channel_engine pppoechannel_engine = {.name = "pppoe", .init = pppoe_init, .exit = pppoe_exit};

void PPPoEReceive(void* ctx, sk_buff* skb) {
  dp_standin_log(__func__, nullptr, "%p %u", ctx, skb ? skb->len : 0);
  kfree_skb(skb);
}
