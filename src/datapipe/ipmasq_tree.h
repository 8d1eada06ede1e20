// Height-balanced (AVL) trees over links kept in the records themselves: a
// NAT entry's tree of its mapping and its tree of its destination, and an
// IPv6 connection's tree of its internal endpoint. The balance
// word is 0 left higher, 1 balanced, 2 right higher. Recursion depth is the
// tree height, at most 32 levels for the table sizes of a pipe.
#pragma once

#include "datapipe/datapipe.h"

namespace ipmasq_tree {

// Traits: static T*& link(T*, int dir) (0 left, 1 right), static u32& bal(T*),
// static int cmp(const T*, const T*) (<0, 0, >0).
template <typename T, typename Tr>
struct Avl {
  static constexpr u32 high(int dir) { return u32(dir) * 2; }

  // Balance after the subtree on `dir` grew; -1 on a broken balance word.
  static int grew_fix(T** root, int dir, bool* grew, const char* op) {
    T* a = *root;
    const int o = 1 - dir;
    const u32 b = Tr::bal(a);
    if (b > 2) return illegal(op);
    if (b == high(o)) {
      Tr::bal(a) = 1;
      *grew = false;
    } else if (b == 1) {
      Tr::bal(a) = high(dir);
    } else {
      T* c = Tr::link(a, dir);
      if (Tr::bal(c) == high(dir)) {
        Tr::link(a, dir) = Tr::link(c, o);
        Tr::link(c, o) = a;
        Tr::bal(a) = Tr::bal(c) = 1;
        *root = c;
      } else if (Tr::bal(c) == high(o)) {
        T* g = Tr::link(c, o);
        Tr::link(c, o) = Tr::link(g, dir);
        Tr::link(a, dir) = Tr::link(g, o);
        Tr::link(g, dir) = c;
        Tr::link(g, o) = a;
        Tr::bal(a) = Tr::bal(g) == high(dir) ? high(o) : 1;
        Tr::bal(c) = Tr::bal(g) == high(o) ? high(dir) : 1;
        Tr::bal(g) = 1;
        *root = g;
      } else {
        return illegal(op);
      }
      *grew = false;
    }
    return 0;
  }

  // Balance after the subtree on `dir` shrank.
  static int shrank_fix(T** root, int dir, bool* shrank, const char* op) {
    T* a = *root;
    const int e = 1 - dir;
    const u32 b = Tr::bal(a);
    if (b > 2) return illegal(op);
    if (b == high(dir)) {
      Tr::bal(a) = 1;
    } else if (b == 1) {
      Tr::bal(a) = high(e);
      *shrank = false;
    } else {
      T* c = Tr::link(a, e);
      const u32 cb = Tr::bal(c);
      if (cb > 2) return illegal(op);
      if (cb == 1 || cb == high(e)) {
        Tr::link(a, e) = Tr::link(c, dir);
        Tr::link(c, dir) = a;
        if (cb == 1) {
          Tr::bal(a) = high(e);
          Tr::bal(c) = high(dir);
          *shrank = false;
        } else {
          Tr::bal(a) = Tr::bal(c) = 1;
        }
        *root = c;
      } else {
        T* g = Tr::link(c, dir);
        Tr::link(c, dir) = Tr::link(g, e);
        Tr::link(a, e) = Tr::link(g, dir);
        Tr::link(g, e) = c;
        Tr::link(g, dir) = a;
        Tr::bal(a) = Tr::bal(g) == high(e) ? high(dir) : 1;
        Tr::bal(c) = Tr::bal(g) == high(dir) ? high(e) : 1;
        Tr::bal(g) = 1;
        *root = g;
      }
    }
    return 0;
  }

  static int illegal(const char* op) {
    dpenv_errmsg("FATAL: %s: illegal balance", op);
    return -1;
  }

  // 0 inserted, 1 an item of equal key is there (tree unchanged), -1 broken.
  static int insert(T** root, T* n, bool* grew, const char* op) {
    T* a = *root;
    if (!a) {
      Tr::link(n, 0) = Tr::link(n, 1) = nullptr;
      Tr::bal(n) = 1;
      *root = n;
      *grew = true;
      return 0;
    }
    const int c = Tr::cmp(n, a);
    if (c == 0) return 1;
    const int dir = c > 0;
    const int r = insert(&Tr::link(a, dir), n, grew, op);
    if (r) return r;
    return *grew ? grew_fix(root, dir, grew, op) : 0;
  }
  static int insert(T** root, T* n, const char* op) {
    bool grew = false;
    return insert(root, n, &grew, op);
  }

  static T* remove_min(T** root, bool* shrank, const char* op, int* rc) {
    T* a = *root;
    if (!Tr::link(a, 0)) {
      *root = Tr::link(a, 1);
      *shrank = true;
      return a;
    }
    T* m = remove_min(&Tr::link(a, 0), shrank, op, rc);
    if (*shrank && shrank_fix(root, 0, shrank, op) < 0) *rc = -1;
    return m;
  }

  // 0 removed, -1 not in the tree ("%s: item not found") or broken.
  static int remove(T** root, T* n, bool* shrank, const char* op) {
    T* a = *root;
    if (!a) return -2;
    const int c = Tr::cmp(n, a);
    if (c == 0 && a != n) return -2;
    if (c != 0) {
      const int dir = c > 0;
      const int r = remove(&Tr::link(a, dir), n, shrank, op);
      if (r) return r;
      return *shrank ? shrank_fix(root, dir, shrank, op) : 0;
    }
    if (!Tr::link(a, 0) || !Tr::link(a, 1)) {
      *root = Tr::link(a, 0) ? Tr::link(a, 0) : Tr::link(a, 1);
      *shrank = true;
      return 0;
    }
    int rc = 0;
    T* s = remove_min(&Tr::link(a, 1), shrank, op, &rc);
    Tr::link(s, 0) = Tr::link(a, 0);
    Tr::link(s, 1) = Tr::link(a, 1);
    Tr::bal(s) = Tr::bal(a);
    *root = s;
    if (*shrank && shrank_fix(root, 1, shrank, op) < 0) rc = -1;
    return rc;
  }
  static int remove(T** root, T* n, const char* op) {
    bool shrank = false;
    const int r = remove(root, n, &shrank, op);
    if (r == -2) {
      dpenv_errmsg("%s: item not found", op);
      return -1;
    }
    return r;
  }

  // Height, or -1 when a balance word or the order is wrong (tests).
  static int check(const T* n) {
    if (!n) return 0;
    T* m = const_cast<T*>(n);
    const int l = check(Tr::link(m, 0)), r = check(Tr::link(m, 1));
    if (l < 0 || r < 0) return -1;
    if (Tr::link(m, 0) && Tr::cmp(Tr::link(m, 0), m) >= 0) return -1;
    if (Tr::link(m, 1) && Tr::cmp(Tr::link(m, 1), m) <= 0) return -1;
    if (u32(r - l + 1) != Tr::bal(m)) return -1;
    return 1 + (l > r ? l : r);
  }
};

}  // namespace ipmasq_tree
