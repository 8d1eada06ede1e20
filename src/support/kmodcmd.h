// Command records and command-queue devices: how the module reports to the
// daemon, and how the daemon hands records to a device's owner.
//
// A command-queue device is a character device with one or more minors;
// each minor is a queue of records held open by at most one process. The
// kernel side queues records from any context; user space reads one record
// per read call, polls for more, writes records the owner may accept and
// issues ioctls the owner handles.
#pragma once

#include "platform/chardev.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "platform/wait.h"

// Record header: 8 bytes of queue links (always 0 for user space), the
// command code, 3 device-specific bytes, the payload length and one more
// word, both big-endian as the target lays them out.
#define KMODCMD_HDRLEN 20
#define KMODCMD_OFF_CODE 8
#define KMODCMD_OFF_DEV 9
#define KMODCMD_OFF_LENGTH 12
#define KMODCMD_OFF_WORD 16
// A written record arrives in a buffer of this size; its length field may
// say at most KMODCMD_MAX_WRITE_LENGTH.
#define KMODCMD_WRITEBUF 1024
#define KMODCMD_MAX_WRITE_LENGTH 992
// Larger records cannot be allocated (the kernel's largest kmalloc).
#define KMODCMD_MAX_LENGTH (4u * 1024 * 1024 - KMODCMD_HDRLEN)

struct kmodcmd_record {
  u8 links[8];
  u8 code;
  u8 dev[3];
  u8 length[4];
  u8 word[4];
  u8 data[];
};
static_assert(sizeof(kmodcmd_record) == KMODCMD_HDRLEN);

inline u32 kmodcmd_length(const kmodcmd_record* r) { return get_be32(r->length); }
inline void kmodcmd_set_length(kmodcmd_record* r, u32 len) { put_be32(r->length, len); }
inline u32 kmodcmd_word(const kmodcmd_record* r) { return get_be32(r->word); }
inline void kmodcmd_set_word(kmodcmd_record* r, u32 w) { put_be32(r->word, w); }

// A command buffer {length; word; payload}: bytes 12 onward of a record.
struct kmodcmd_cmdbuf {
  u8 length[4];
  u8 word[4];
  u8 data[];
};
static_assert(sizeof(kmodcmd_cmdbuf) == 8);

struct kmodcmddev;

struct kmodcmddev_funcs {
  int (*open)(inode* i, file* f);
  int (*ioctl)(kmodcmddev* dev, unsigned minor, unsigned cmd, target_ulong arg);
  // Records written by user space; absent: writes are refused.
  int (*command)(kmodcmddev* dev, unsigned minor, kmodcmd_record* rec);
  int (*release)(kmodcmddev* dev, unsigned minor, inode* i, file* f);
};

// A queued record: the links the record's first 8 bytes stand for on the
// target (a host pointer does not fit there), then the record.
// The record lies in the entry's own block, or in a block of its own when
// the largest record would not fit beside the links.
struct kmodcmd_qent {
  kmodcmd_qent* prev;
  kmodcmd_qent* next;
  u8* rec;
  alignas(8) u8 inline_rec[];
};

struct kmodcmdqueue {
  kmodcmd_qent* last;
  kmodcmd_qent* first;
  u32 len;
  u32 maxlen;
  spinlock_t lock;
};

struct kmodcmdminor {
  kmodcmddev* dev;
  unsigned long ioctl_count;
  unsigned long ioctl_failed;
  unsigned long command_count;
  unsigned long command_failed;
  unsigned long notify_count;
  int isopen;
  wait_queue_head_t recvwait;
  kmodcmdqueue queue;
};

struct kmodcmddev {
  const char* name;
  kmodcmddev* prev;
  kmodcmddev* next;
  cchardevice* chardev;
  kmodcmddev_funcs funcs;
  file_operations fops;
  unsigned nminors;
  kmodcmdminor* minors;
};

// Null on failure (logged). 0 minors means 1. The name must outlive the
// device.
kmodcmddev* kmodcmddev_register(const char* name, unsigned minors, const kmodcmddev_funcs* funcs);
// Owners unregister once no file of the device is open any more.
void kmodcmddev_unregister(kmodcmddev* dev);
// For the owner's open callback: binds the file to its minor. 0, -ENODEV
// or -EEXIST (the minor is held by another opener).
int kmodcmddev_open(kmodcmddev* dev, file* f);

// Queue a copy of the record (header and payload) for the minor's reader:
// 0 (also when nobody has the minor open: the record is dropped), or -1
// when memory is short. Callable from any context.
int kmodcmd_send(kmodcmddev* dev, unsigned minor, const kmodcmd_record* rec);
// The same for a record built from a command buffer and a command code.
int kmodcmd_send_cmdbuf(kmodcmddev* dev, unsigned minor, u8 code, const kmodcmd_cmdbuf* buf);

// File operations (also reachable through dev->fops).
ssize_t kmodcmd_read(file* f, uptr buf, size_t count, loff_t* pos);
ssize_t kmodcmd_write(file* f, uptr buf, size_t count, loff_t* pos);
unsigned kmodcmd_poll(file* f, poll_table* pt);
long kmodcmd_ioctl(file* f, unsigned cmd, target_ulong arg);
int kmodcmd_release(inode* i, file* f);

// The start-up step "kmodcmddev": /proc directory "kmodcmddev" with
// "devices" and "stats": 0 (also without a /proc root, which leaves no
// files), -1 when they cannot be made.
int kmodcmddev_init();
void kmodcmddev_exit();
