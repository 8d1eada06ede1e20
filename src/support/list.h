// Doubly linked list of opaque item pointers with separately allocated
// nodes. The list never owns its items: removing a node frees the node only.
// No locking here: the owner serialises every call on one list.
#pragma once

struct Listlink {
  Listlink* next;
  Listlink* prev;
  void* item;
};

struct List {
  Listlink* head;
  Listlink* tail;
};

void ListInit(List* list);
// Inserts a new node holding `item` after `after`, or as the new head when
// `after` is null. 1 on success, 0 (list unchanged) when no node could be
// allocated.
int ListInsert(List* list, Listlink* after, void* item);
// Unlinks and frees `node`; its item is left alone.
void ListRemove(List* list, Listlink* node);
// Frees every node; the list is empty afterwards.
void ListFinit(List* list);
// Removes the first node holding exactly this item pointer: 1, or 0 if none.
int ListSearchAndRemove(List* list, const void* item);
