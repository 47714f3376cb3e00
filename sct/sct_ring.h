#ifndef SCT_SCT_RING_H
#define SCT_SCT_RING_H

// The doubly linked rings every list of the transport is made of (queues of
// packets, the socket and trash lists, the ports, a listener's backlog): a
// head record whose links point to itself when the ring is empty.

template <typename T>
inline void sct_ring_unlink(T *p) {
  p->prev->next = p->next;
  p->next->prev = p->prev;
  p->prev = p->next = p;
}

template <typename T>
inline void sct_ring_insert_after(T *at, T *p) {
  p->prev = at;
  p->next = at->next;
  at->next->prev = p;
  at->next = p;
}

template <typename T>
inline void sct_ring_insert_before(T *at, T *p) {
  sct_ring_insert_after(at->prev, p);
}

#endif
