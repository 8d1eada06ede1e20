#include "support/kmod_packettrace.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/chardev.h"
#include "platform/errno.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "platform/uaccess.h"
#include "platform/wait.h"
#include "support/kmod_procfs.h"
#include "support/xxxmsg.h"

int kmod_packettrace_nopen = 0;

namespace {

// The configuration (type, name, link type, change marks) is written by
// the traced object's owner while packets are traced and readers read: it
// is stored and read under the queue's lock, so that a reader sees each
// change whole. The packet path needs only one change mark, read alone.
struct tracepoint {
  u32 pcaplinktype;
  wait_queue_head_t recvwait;
  sk_buff_head queue;
  // Readers holding the point open; packets are taken while there is one.
  // (One reader closing must not stop the others' capture.)
  int open;
  u32 dropped;
  u8 changed_on_output;
  u8 changed_on_input;
  u32 maxqlen;
  u32 nopen;
  u32 npackets;
  u32 type;
  char name[KMOD_PACKETTRACE_NAMELEN];
};

// One per open file. The file header belongs to the opening, not to the
// point: a second reader opening the point must not make the first one's
// next read start a new file in the middle of its stream.
struct reader {
  unsigned trace;
  int header_sent;
};

// What travels with a queued copy, in its control area.
struct trace_cb {
  u16 linktype;
  u8 pkttype;  // 0 received, 4 sent
};
static_assert(sizeof(trace_cb) <= sizeof(((sk_buff*)nullptr)->cb));

unsigned ntracepoints;
tracepoint* tracepoints;
cchardevice* trace_dev;
cprocfs_dir* proc_dir;
DEFINE_MUTEX(trace_open_mutex);

trace_cb* cb_of(sk_buff* skb) { return reinterpret_cast<trace_cb*>(skb->cb); }

const char* type_name(u32 type) {
  static const char* const names[] = {"none", "router", "vcc", "dsliface"};
  return type < ARRAY_SIZE(names) ? names[type] : "???";
}

// ---------------------------------------------------------------------------
// The stream.

void put_file_header(u8* h, u32 linktype) {
  put_be32(h + 0, KMOD_PCAP_MAGIC);
  put_be16(h + 4, KMOD_PCAP_VERSION_MAJOR);
  put_be16(h + 6, KMOD_PCAP_VERSION_MINOR);
  put_be32(h + 8, 0);
  put_be32(h + 12, 0);
  put_be32(h + 16, KMOD_PCAP_SNAPLEN);
  put_be32(h + 20, linktype);
}

void put_packet_header(u8* h, sk_buff* skb) {
  u64 ns = skb->tstamp > 0 ? u64(skb->tstamp) : 0;
  put_be32(h + 0, u32(ns / NSEC_PER_SEC));
  put_be32(h + 4, u32((ns % NSEC_PER_SEC) / NSEC_PER_USEC));
  put_be32(h + 8, skb->len);
  put_be32(h + 12, skb->len);
  put_be32(h + 16, 0);
  put_be16(h + 20, cb_of(skb)->linktype);
  h[22] = cb_of(skb)->pkttype;
  h[23] = 0;
}

// ---------------------------------------------------------------------------
// File operations.

int ptrace_open(inode* ino, file* f) {
  if (f->private_data) return -EEXIST;
  unsigned minor = iminor(ino);
  if (minor >= ntracepoints) return -ENXIO;
  auto* r = static_cast<reader*>(kzalloc(sizeof(reader), GFP_KERNEL));
  if (!r) return -ENOMEM;
  r->trace = minor;
  MutexGuard g(&trace_open_mutex);
  tracepoint* tp = &tracepoints[minor];
  f->private_data = r;
  WRITE_ONCE(tp->open, tp->open + 1);
  WRITE_ONCE(tp->nopen, tp->nopen + 1);
  __atomic_add_fetch(&kmod_packettrace_nopen, 1, __ATOMIC_RELEASE);
  return 0;
}

int ptrace_release(inode*, file* f) {
  auto* r = static_cast<reader*>(f->private_data);
  if (!r) return 0;
  tracepoint* tp = &tracepoints[r->trace];
  {
    MutexGuard g(&trace_open_mutex);
    f->private_data = nullptr;
    if (tp->open > 0) {
      WRITE_ONCE(tp->open, tp->open - 1);
      __atomic_sub_fetch(&kmod_packettrace_nopen, 1, __ATOMIC_RELEASE);
    }
  }
  printk(KERN_INFO "kmodpackettrace(%u): %lu packets dropped", r->trace,
         static_cast<unsigned long>(READ_ONCE(tp->dropped)));
  kfree(r);
  return 0;
}

// The first queued packet, waiting for one unless the file is
// non-blocking. Null with *err set when there is none.
sk_buff* next_packet(tracepoint* tp, file* f, long* err) {
  for (;;) {
    sk_buff* skb = skb_dequeue(&tp->queue);
    if (skb) return skb;
    if (f->f_flags & O_NONBLOCK) {
      *err = -EAGAIN;
      return nullptr;
    }
    // The condition runs without the queue's lock while tracers on other
    // processors queue: a lockless look, and the dequeue above decides.
    if (wait_event_interruptible(tp->recvwait, !skb_queue_empty_lockless(&tp->queue)) != 0) {
      *err = -ERESTARTNOHAND;
      return nullptr;
    }
    // Another reader of the point may have taken it first: wait again.
  }
}

ssize_t ptrace_read(file* f, uptr buf, size_t count, loff_t*) {
  auto* r = static_cast<reader*>(f->private_data);
  if (!r) return -EBADF;
  tracepoint* tp = &tracepoints[r->trace];
  long err = 0;
  sk_buff* skb = next_packet(tp, f, &err);
  if (!skb) return err;

  if (!r->header_sent) {
    // The packet only decides the link type; it stays first in line.
    u32 linktype;
    {
      SpinLockIrqSave g(&tp->queue.lock);
      linktype = tp->pcaplinktype ? tp->pcaplinktype : cb_of(skb)->linktype;
      __skb_queue_head(&tp->queue, skb);
    }
    if (count < KMOD_PCAP_FILEHDR_LEN) return -EMSGSIZE;
    u8 h[KMOD_PCAP_FILEHDR_LEN];
    put_file_header(h, linktype);
    if (copy_to_user(buf, h, sizeof h) != 0) return -EFAULT;
    r->header_sent = 1;
    return KMOD_PCAP_FILEHDR_LEN;
  }

  size_t done = 0;
  while (skb) {
    size_t need = KMOD_PCAP_PKTHDR_LEN + size_t(skb->len);
    if (need > count - done) {
      skb_queue_head(&tp->queue, skb);
      if (done == 0) return -EMSGSIZE;
      break;
    }
    u8 h[KMOD_PCAP_PKTHDR_LEN];
    put_packet_header(h, skb);
    if (copy_to_user(buf + u32(done), h, sizeof h) != 0 ||
        copy_to_user(buf + u32(done + sizeof h), skb->data, skb->len) != 0) {
      // The records before it are already the caller's and gone from the
      // queue: report them, and keep this one for the next read.
      skb_queue_head(&tp->queue, skb);
      return done ? ssize_t(done) : -EFAULT;
    }
    consume_skb(skb);
    __atomic_add_fetch(&tp->npackets, 1, __ATOMIC_RELAXED);
    done += need;
    skb = skb_dequeue(&tp->queue);
  }
  return ssize_t(done);
}

unsigned ptrace_poll(file* f, poll_table* pt) {
  auto* r = static_cast<reader*>(f->private_data);
  if (!r) return POLLERR;
  tracepoint* tp = &tracepoints[r->trace];
  poll_wait(f, &tp->recvwait, pt);
  return skb_queue_empty_lockless(&tp->queue) ? 0 : (POLLIN | POLLRDNORM);
}

long ptrace_ioctl(file*, unsigned, target_ulong) { return -EINVAL; }

const file_operations ptrace_fops = {
    .owner = THIS_MODULE,
    .read = ptrace_read,
    .write = nullptr,
    .poll = ptrace_poll,
    .unlocked_ioctl = ptrace_ioctl,
    .open = ptrace_open,
    .release = ptrace_release,
};

// ---------------------------------------------------------------------------
// /proc files.

// A point's configuration as one whole, taken under its lock.
struct trace_config {
  u32 type;
  u32 pcaplinktype;
  u8 changed_on_output;
  u8 changed_on_input;
  char name[KMOD_PACKETTRACE_NAMELEN];
};

trace_config config_of(tracepoint* tp) {
  SpinLockIrqSave g(&tp->queue.lock);
  trace_config c;
  c.type = tp->type;
  c.pcaplinktype = tp->pcaplinktype;
  c.changed_on_output = tp->changed_on_output;
  c.changed_on_input = tp->changed_on_input;
  memcpy(c.name, tp->name, sizeof c.name);
  return c;
}

void show_stats(void*, cprocfs_print_fn print, void* ctx) {
  print(ctx, "    state  chg    dropped qlen maxqlen  nopen   npackets\n");
  for (unsigned i = 0; i < ntracepoints; i++) {
    tracepoint* tp = &tracepoints[i];
    trace_config c = config_of(tp);
    print(ctx, "%2u: %-6s  %c%c %10lu %4lu %7lu %6lu %10lu\n", i,
          READ_ONCE(tp->open) ? "open" : "closed", c.changed_on_input ? 'I' : ' ',
          c.changed_on_output ? 'O' : ' ', static_cast<unsigned long>(READ_ONCE(tp->dropped)),
          static_cast<unsigned long>(skb_queue_len_lockless(&tp->queue)),
          static_cast<unsigned long>(READ_ONCE(tp->maxqlen)), static_cast<unsigned long>(READ_ONCE(tp->nopen)),
          static_cast<unsigned long>(READ_ONCE(tp->npackets)));
  }
}

void show_config(void*, cprocfs_print_fn print, void* ctx) {
  for (unsigned i = 0; i < ntracepoints; i++) {
    trace_config c = config_of(&tracepoints[i]);
    if (c.type == kmod_packettrace_type_none) continue;
    print(ctx, "%u:%s:%s:%d\n", i, type_name(c.type), c.name, int(c.pcaplinktype));
  }
}

void free_tracepoints() {
  for (unsigned i = 0; i < ntracepoints; i++) {
    skb_queue_purge(&tracepoints[i].queue);
    tracepoints[i].~tracepoint();
  }
  kfree(tracepoints);
  tracepoints = nullptr;
  ntracepoints = 0;
  __atomic_store_n(&kmod_packettrace_nopen, 0, __ATOMIC_RELEASE);
}

tracepoint* point(unsigned trace) { return trace < ntracepoints ? &tracepoints[trace] : nullptr; }

// One configuration change, made whole under the point's lock; an index
// beyond the points is ignored.
template <typename Change>
void configure(unsigned trace, Change change) {
  tracepoint* tp = point(trace);
  if (!tp) return;
  SpinLockIrqSave g(&tp->queue.lock);
  change(tp);
}

}  // namespace

// ---------------------------------------------------------------------------

int kmod_packettrace_init(unsigned ntraces) {
  size_t size = size_t(ntraces) * sizeof(tracepoint);
  auto* tps = static_cast<tracepoint*>(kzalloc(size, GFP_KERNEL));
  if (!tps) {
    errmsg("malloc(%zu) failed", size);
    return -1;
  }
  for (unsigned i = 0; i < ntraces; i++) {
    tracepoint* tp = new (&tps[i]) tracepoint();
    init_waitqueue_head(&tp->recvwait);
    skb_queue_head_init(&tp->queue);
  }
  tracepoints = tps;
  ntracepoints = ntraces;
  trace_dev = cchardevice_register(KMOD_PACKETTRACE_DEVNAME, ntraces, THIS_MODULE, &ptrace_fops);
  if (!trace_dev) {
    errmsg("%s: cchardevice_register failed", KMOD_PACKETTRACE_DEVNAME);
    free_tracepoints();
    return -1;
  }
  static constexpr kmod_procfs_file files[] = {
      {"stats", show_stats, nullptr},
      {"config", show_config, nullptr},
  };
  if (kmod_procfs_add_module_files("packettrace", files, &proc_dir) < 0) {
    kmod_packettrace_exit();
    return -1;
  }
  return 0;
}

void kmod_packettrace_exit() {
  if (proc_dir) {
    cprocfs_delete_dir(proc_dir);
    proc_dir = nullptr;
  }
  if (trace_dev) {
    cchardevice_unregister(trace_dev);
    trace_dev = nullptr;
  }
  free_tracepoints();
}

void kmod_packettrace(unsigned trace, sk_buff* skb, u16 linktype, int sent) {
  if (trace >= ntracepoints) return;
  tracepoint* tp = &tracepoints[trace];
  if (!READ_ONCE(tp->open)) return;
  if (skb_queue_len_lockless(&tp->queue) >= KMOD_PACKETTRACE_QLEN) {
    __atomic_add_fetch(&tp->dropped, 1, __ATOMIC_RELAXED);
    return;
  }
  bool vlan = skb_vlan_tag_present(skb);
  bool changed = sent ? READ_ONCE(tp->changed_on_output) : READ_ONCE(tp->changed_on_input);
  sk_buff* n = (vlan || changed) ? skb_copy(skb, GFP_ATOMIC)
                                 : skb_clone(skb, GFP_ATOMIC);
  if (!n) return;
  if (vlan) {
    // Capture tools expect the tag inside the frame.
    n = __vlan_hwaccel_push_inside(n);
    if (!n) return;
  }
  if (n->tstamp < KMOD_PACKETTRACE_TSTAMP_MIN_NS) {
    timeval_k tv;
    do_gettimeofday(&tv);
    n->tstamp = s64(tv.tv_sec) * NSEC_PER_SEC + s64(tv.tv_usec) * NSEC_PER_USEC;
  }
  trace_cb* cb = cb_of(n);
  cb->linktype = linktype;
  cb->pkttype = sent ? PACKET_OUTGOING : PACKET_HOST;

  unsigned long flags;
  spin_lock_irqsave(&tp->queue.lock, flags);
  // Checked again under the lock: tracers on other processors may have
  // filled the queue meanwhile.
  bool full = skb_queue_len(&tp->queue) >= KMOD_PACKETTRACE_QLEN;
  if (full) {
    __atomic_add_fetch(&tp->dropped, 1, __ATOMIC_RELAXED);
  } else {
    __skb_queue_tail(&tp->queue, n);
    if (skb_queue_len(&tp->queue) > tp->maxqlen) WRITE_ONCE(tp->maxqlen, skb_queue_len(&tp->queue));
  }
  spin_unlock_irqrestore(&tp->queue.lock, flags);
  if (full) {
    kfree_skb(n);
    return;
  }
  wake_up(&tp->recvwait);
}

void kmod_packettrace_set_type(unsigned trace, u32 type) {
  configure(trace, [type](tracepoint* tp) { tp->type = type; });
}

void kmod_packettrace_set_name(unsigned trace, const char* name) {
  configure(trace, [name](tracepoint* tp) {
    if (!name)
      tp->name[0] = 0;
    else
      snprintf(tp->name, sizeof tp->name, "%s", name);
  });
}

void kmod_packettrace_set_pcapencap(unsigned trace, u32 linktype) {
  configure(trace, [linktype](tracepoint* tp) { tp->pcaplinktype = linktype; });
}

// The packet path reads a change mark without the lock.
void kmod_packettrace_changed_on_output(unsigned trace, int flag) {
  configure(trace, [flag](tracepoint* tp) { WRITE_ONCE(tp->changed_on_output, u8(flag != 0)); });
}

void kmod_packettrace_changed_on_input(unsigned trace, int flag) {
  configure(trace, [flag](tracepoint* tp) { WRITE_ONCE(tp->changed_on_input, u8(flag != 0)); });
}

void kmod_packettrace_reset_config(unsigned trace) {
  configure(trace, [](tracepoint* tp) {
    tp->type = kmod_packettrace_type_none;
    WRITE_ONCE(tp->changed_on_output, u8(0));
    WRITE_ONCE(tp->changed_on_input, u8(0));
    tp->pcaplinktype = 0;
  });
}

int kmod_packettrace_get_info(unsigned trace, kmod_packettrace_info* out) {
  tracepoint* tp = point(trace);
  if (!tp) return -1;
  *out = kmod_packettrace_info{};
  trace_config c = config_of(tp);
  int open = READ_ONCE(tp->open);
  out->open = open > 0;
  out->readers = u32(open);
  out->pcaplinktype = c.pcaplinktype;
  out->dropped = READ_ONCE(tp->dropped);
  out->qlen = skb_queue_len_lockless(&tp->queue);
  out->maxqlen = READ_ONCE(tp->maxqlen);
  out->nopen = READ_ONCE(tp->nopen);
  out->npackets = READ_ONCE(tp->npackets);
  out->type = c.type;
  out->changed_on_output = c.changed_on_output;
  out->changed_on_input = c.changed_on_input;
  memcpy(out->name, c.name, sizeof out->name);
  return 0;
}

unsigned kmod_packettrace_count() { return ntracepoints; }

int knolt_packettrace_init() {
  if (kmod_packettrace_init(KMOD_PACKETTRACE_NPOINTS) != 0) return -1;
  for (unsigned i = 0; i < KMOD_PACKETTRACE_NPOINTS; i++) {
    bool vcc = i >= KMOD_PACKETTRACE_VCC(0) && i < KMOD_PACKETTRACE_DSLIFACE(0);
    kmod_packettrace_changed_on_input(i, 1);
    kmod_packettrace_changed_on_output(i, !vcc);
  }
  return 0;
}

