// Error numbers of the target (Linux on MIPS). Module code returns these,
// never the host's <errno.h> values.
#pragma once

// The host C library's numbers differ; they are pulled in first and then
// replaced, so no later include can bring them back. Host-side code that
// must see the host's errno values keeps them in files of its own that do
// not include platform headers.
#include <cerrno>

#undef EPERM
// From here to ERANGE at 34 the values equal those of x86 Linux. Code that picks up a host number
// by mistake still works for these, and the mix-up first shows with a later name.
#define EPERM 1
#undef ENOENT
#define ENOENT 2
#undef ESRCH
#define ESRCH 3
#undef EINTR
#define EINTR 4
#undef EIO
#define EIO 5
#undef ENXIO
#define ENXIO 6
#undef E2BIG
#define E2BIG 7
#undef ENOEXEC
#define ENOEXEC 8
#undef EBADF
#define EBADF 9
#undef ECHILD
#define ECHILD 10
#undef EAGAIN
#define EAGAIN 11
#undef EWOULDBLOCK
// Expands to EAGAIN, so both names give 11 and a switch that lists both as cases does not compile.
// EAGAIN has to stay above it, because a lookup by number returns the first name defined here.
#define EWOULDBLOCK EAGAIN
#undef ENOMEM
#define ENOMEM 12
#undef EACCES
#define EACCES 13
#undef EFAULT
#define EFAULT 14
#undef ENOTBLK
#define ENOTBLK 15
#undef EBUSY
#define EBUSY 16
#undef EEXIST
#define EEXIST 17
#undef EXDEV
#define EXDEV 18
#undef ENODEV
#define ENODEV 19
#undef ENOTDIR
#define ENOTDIR 20
#undef EISDIR
#define EISDIR 21
#undef EINVAL
#define EINVAL 22
#undef ENFILE
#define ENFILE 23
#undef EMFILE
#define EMFILE 24
#undef ENOTTY
#define ENOTTY 25
#undef ETXTBSY
#define ETXTBSY 26
#undef EFBIG
#define EFBIG 27
#undef ENOSPC
#define ENOSPC 28
#undef ESPIPE
#define ESPIPE 29
#undef EROFS
#define EROFS 30
#undef EMLINK
#define EMLINK 31
#undef EPIPE
#define EPIPE 32
#undef EDOM
#define EDOM 33
#undef ERANGE
#define ERANGE 34
#undef ENOMSG
// The target's own numbering starts here. On x86 Linux 35 is EDEADLK and ENOMSG is 42, so a host
// value passed through unchanged would be read as a different error.
#define ENOMSG 35
#undef EIDRM
#define EIDRM 36
#undef ECHRNG
#define ECHRNG 37
#undef EL2NSYNC
#define EL2NSYNC 38
#undef EL3HLT
#define EL3HLT 39
#undef EL3RST
#define EL3RST 40
#undef ELNRNG
#define ELNRNG 41
#undef EUNATCH
#define EUNATCH 42
#undef ENOCSI
#define ENOCSI 43
#undef EL2HLT
#define EL2HLT 44
#undef EDEADLK
#define EDEADLK 45
#undef ENOLCK
#define ENOLCK 46
#undef EBADE
// The values jump from 46 to 50, so 47 to 49 have no name and errno_name gives null for them. Such
// gaps belong to the numbering and must not be closed up.
#define EBADE 50
#undef EBADR
#define EBADR 51
#undef EXFULL
#define EXFULL 52
#undef ENOANO
#define ENOANO 53
#undef EBADRQC
#define EBADRQC 54
#undef EBADSLT
#define EBADSLT 55
#undef EDEADLOCK
// On x86 Linux this is another name for EDEADLK. Here the two are 56 and 45, so a comparison with
// one does not catch the other.
#define EDEADLOCK 56
#undef EBFONT
#define EBFONT 59
#undef ENOSTR
#define ENOSTR 60
#undef ENODATA
#define ENODATA 61
#undef ETIME
#define ETIME 62
#undef ENOSR
#define ENOSR 63
#undef ENONET
#define ENONET 64
#undef ENOPKG
#define ENOPKG 65
#undef EREMOTE
#define EREMOTE 66
#undef ENOLINK
#define ENOLINK 67
#undef EADV
#define EADV 68
#undef ESRMNT
#define ESRMNT 69
#undef ECOMM
#define ECOMM 70
#undef EPROTO
#define EPROTO 71
#undef EDOTDOT
#define EDOTDOT 73
#undef EMULTIHOP
#define EMULTIHOP 74
#undef EBADMSG
#define EBADMSG 77
#undef ENAMETOOLONG
#define ENAMETOOLONG 78
#undef EOVERFLOW
#define EOVERFLOW 79
#undef ENOTUNIQ
#define ENOTUNIQ 80
#undef EBADFD
#define EBADFD 81
#undef EREMCHG
#define EREMCHG 82
#undef ELIBACC
#define ELIBACC 83
#undef ELIBBAD
#define ELIBBAD 84
#undef ELIBSCN
#define ELIBSCN 85
#undef ELIBMAX
#define ELIBMAX 86
#undef ELIBEXEC
#define ELIBEXEC 87
#undef EILSEQ
#define EILSEQ 88
#undef ENOSYS
// ENOSYS is 38 on x86 Linux, a number that means EL2NSYNC here.
#define ENOSYS 89
#undef ELOOP
#define ELOOP 90
#undef ERESTART
#define ERESTART 91
#undef ESTRPIPE
#define ESTRPIPE 92
#undef ENOTEMPTY
#define ENOTEMPTY 93
#undef EUSERS
#define EUSERS 94
#undef ENOTSOCK
#define ENOTSOCK 95
#undef EDESTADDRREQ
#define EDESTADDRREQ 96
#undef EMSGSIZE
// The netlink code returns this negated, as -97, when a message buffer has no room left. On x86
// Linux 97 is EAFNOSUPPORT.
#define EMSGSIZE 97
#undef EPROTOTYPE
#define EPROTOTYPE 98
#undef ENOPROTOOPT
#define ENOPROTOOPT 99
#undef EPROTONOSUPPORT
// The numbering goes on at 120 after ENOPROTOOPT at 99; the values between them have no name here.
#define EPROTONOSUPPORT 120
#undef ESOCKTNOSUPPORT
#define ESOCKTNOSUPPORT 121
#undef EOPNOTSUPP
#define EOPNOTSUPP 122
#undef ENOTSUP
// Shares 122 with EOPNOTSUPP, so a lookup by number reports that name. ENOTSUPP, with a second P,
// is a different code, 524.
#define ENOTSUP EOPNOTSUPP
#undef EPFNOSUPPORT
#define EPFNOSUPPORT 123
#undef EAFNOSUPPORT
#define EAFNOSUPPORT 124
#undef EADDRINUSE
#define EADDRINUSE 125
#undef EADDRNOTAVAIL
#define EADDRNOTAVAIL 126
#undef ENETDOWN
#define ENETDOWN 127
#undef ENETUNREACH
#define ENETUNREACH 128
#undef ENETRESET
#define ENETRESET 129
#undef ECONNABORTED
#define ECONNABORTED 130
#undef ECONNRESET
#define ECONNRESET 131
#undef ENOBUFS
#define ENOBUFS 132
#undef EISCONN
#define EISCONN 133
#undef ENOTCONN
#define ENOTCONN 134
#undef EUCLEAN
#define EUCLEAN 135
#undef ENOTNAM
#define ENOTNAM 137
#undef ENAVAIL
#define ENAVAIL 138
#undef EISNAM
#define EISNAM 139
#undef EREMOTEIO
#define EREMOTEIO 140
#undef EINIT
#define EINIT 141
#undef EREMDEV
#define EREMDEV 142
#undef ESHUTDOWN
#define ESHUTDOWN 143
#undef ETOOMANYREFS
#define ETOOMANYREFS 144
#undef ETIMEDOUT
#define ETIMEDOUT 145
#undef ECONNREFUSED
#define ECONNREFUSED 146
#undef EHOSTDOWN
#define EHOSTDOWN 147
#undef EHOSTUNREACH
#define EHOSTUNREACH 148
#undef EALREADY
#define EALREADY 149
#undef EINPROGRESS
#define EINPROGRESS 150
#undef ESTALE
#define ESTALE 151
#undef ECANCELED
#define ECANCELED 158
#undef ENOMEDIUM
#define ENOMEDIUM 159
#undef EMEDIUMTYPE
#define EMEDIUMTYPE 160
#undef ENOKEY
#define ENOKEY 161
#undef EKEYEXPIRED
#define EKEYEXPIRED 162
#undef EKEYREVOKED
#define EKEYREVOKED 163
#undef EKEYREJECTED
#define EKEYREJECTED 164
#undef EOWNERDEAD
#define EOWNERDEAD 165
#undef ENOTRECOVERABLE
#define ENOTRECOVERABLE 166
#undef ERFKILL
#define ERFKILL 167
#undef EHWPOISON
#define EHWPOISON 168
#undef EDQUOT
// Lies far outside the sequence and above the kernel-internal codes that start at 512. A test such
// as "512 or more" therefore does not pick out the internal codes alone.
#define EDQUOT 1133

// Kernel-internal restart codes; never seen by user space as such.
#undef ERESTARTSYS
// In Linux the signal code on the way out of a system call acts on this value: it restarts the
// call or turns the result into EINTR. ERESTART at 91 is a separate number.
#define ERESTARTSYS 512
#undef ERESTARTNOINTR
#define ERESTARTNOINTR 513
#undef ERESTARTNOHAND
#define ERESTARTNOHAND 514
#undef ENOIOCTLCMD
#define ENOIOCTLCMD 515
#undef ERESTART_RESTARTBLOCK
#define ERESTART_RESTARTBLOCK 516
#undef EPROBE_DEFER
#define EPROBE_DEFER 517
#undef EOPENSTALE
#define EOPENSTALE 518
#undef EBADHANDLE
#define EBADHANDLE 521
#undef ENOTSYNC
#define ENOTSYNC 522
#undef EBADCOOKIE
#define EBADCOOKIE 523
#undef ENOTSUPP
#define ENOTSUPP 524
#undef ETOOSMALL
#define ETOOSMALL 525
#undef ESERVERFAULT
#define ESERVERFAULT 526
#undef EBADTYPE
#define EBADTYPE 527
#undef EJUKEBOX
#define EJUKEBOX 528
#undef EIOCBQUEUED
#define EIOCBQUEUED 529
