// The BFD echo check: BFD-format packets from and to the pipe's own address
// that the access network's first router forwards straight back. One state
// per pipe, shared by "bfdecho4" and "bfdecho6", kept whether or not either
// sits in the pipe.
#pragma once

#include "config/schemas/bfdechocfg.h"
#include "datapipe/datapipe.h"
#include "ipv4/ipv4_ops.h"
#include "platform/spinlock.h"

struct ctimer;

enum : u8 {
  BFDECHO_ADMIN_DOWN = 0,
  BFDECHO_DOWN = 1,
  BFDECHO_INIT = 2,
  BFDECHO_UP = 3,
  BFDECHO_NOT_CONFIGURED = 255,
};

#define BFDECHO_PORT 3785
// UDP header and the 24-byte BFD control packet.
#define BFDECHO_UDP_LEN 32u

// Packet counters, by index.
enum : u32 {
  BFDECHO_V4_TX, BFDECHO_V4_RX, BFDECHO_V4_RX_MISMATCH, BFDECHO_V4_RX_BAD,
  BFDECHO_V6_TX, BFDECHO_V6_RX, BFDECHO_V6_RX_MISMATCH, BFDECHO_V6_RX_BAD,
  BFDECHO_COUNTERS,
};

// The configuration and the counters are read and counted without a lock
// (relaxed words); a state change takes `lock` for the change alone, and its
// timer, log line and status callback follow once it is released.
struct bfdecho_state {
  dp_lockless<u32> enabled;
  dp_lockless<u8> ipversion;    // configured: 0 either, 4, 6
  dp_lockless<u8> detect_mult;
  dp_lockless<u32> interval;    // seconds
  dp_lockless<u8> state;        // written under `lock`
  dp_lockless<u8> active;       // 0 none chosen yet, 4 or 6
  dp_lockless<u8> run_version;  // the configured version the run began with
  u32 my_discriminator;
  u32 noanswer;                 // atomic
  dp_lockless<dpmod*> mod4;
  dp_lockless<dpmod*> mod6;
  ctimer* timer;
  dp_report_cb status_cb;
  void* status_arg;
  u64 events[4];                 // atomic: admin down, down, init, up entered
  u64 packets[BFDECHO_COUNTERS];  // atomic
  spinlock_t lock;
};

// The pipe's state, made on first use (null when memory is short).
bfdecho_state* bfdecho_state_get(datapipe* dp);

void bfdecho_set_state(datapipe* dp, u8 state);
void bfdecho_config_changed(datapipe* dp);

void bfdecho_procfs_show_status(void* arg, cprocfs_print_fn print, void* pctx);
void bfdecho_procfs_controlhelp(void* arg, cprocfs_print_fn print, void* pctx);
int bfdecho_procfs_control(void* arg, int argc, char** argv);
