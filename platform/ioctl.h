// Ioctl numbers in the target's (MIPS) encoding: direction in bits 29-31
// (1 none, 2 read, 4 write), size in bits 16-28, type 8-15, number 0-7.
#pragma once

#include "platform/types.h"

#define _IOC_NRBITS 8
#define _IOC_TYPEBITS 8
#define _IOC_SIZEBITS 13
#define _IOC_DIRBITS 3

#define _IOC_NRSHIFT 0
#define _IOC_TYPESHIFT (_IOC_NRSHIFT + _IOC_NRBITS)
#define _IOC_SIZESHIFT (_IOC_TYPESHIFT + _IOC_TYPEBITS)
#define _IOC_DIRSHIFT (_IOC_SIZESHIFT + _IOC_SIZEBITS)

#define _IOC_NONE 1U
#define _IOC_READ 2U
#define _IOC_WRITE 4U

#define _IOC(dir, type, nr, size)                                                         \
  ((u32)(((u32)(dir) << _IOC_DIRSHIFT) | ((u32)(type) << _IOC_TYPESHIFT) |                \
         ((u32)(nr) << _IOC_NRSHIFT) | ((u32)(size) << _IOC_SIZESHIFT)))

// The size argument is a byte count here (the target's records are laid out
// by the schemas, not by host structs).
#define _IO(type, nr) _IOC(_IOC_NONE, (type), (nr), 0)
#define _IOR(type, nr, size) _IOC(_IOC_READ, (type), (nr), (size))
#define _IOW(type, nr, size) _IOC(_IOC_WRITE, (type), (nr), (size))
#define _IOWR(type, nr, size) _IOC(_IOC_READ | _IOC_WRITE, (type), (nr), (size))

#define _IOC_DIR(nr) (((nr) >> _IOC_DIRSHIFT) & ((1U << _IOC_DIRBITS) - 1))
#define _IOC_TYPE(nr) (((nr) >> _IOC_TYPESHIFT) & ((1U << _IOC_TYPEBITS) - 1))
#define _IOC_NR(nr) (((nr) >> _IOC_NRSHIFT) & ((1U << _IOC_NRBITS) - 1))
#define _IOC_SIZE(nr) (((nr) >> _IOC_SIZESHIFT) & ((1U << _IOC_SIZEBITS) - 1))
