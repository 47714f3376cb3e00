#ifndef QMBASE_QM_SINGLETON_H
#define QMBASE_QM_SINGLETON_H

// Operations of the control function of a module with a single instance
// (the session manager, the C2C mailbox, the circle-handle worker, and the
// services after them): one function, one of these operations, 1 when done
// and 0 when not.
enum QMSingletonOp {
  QM_OP_CREATE = 1,   // builds the instance; refused while one exists
  QM_OP_GET = 2,      // hands out the instance while it exists
  QM_OP_DESTROY = 3,  // ends and frees the instance
  QM_OP_LOCK = 4,     // takes the instance's lock (refused without an instance)
  QM_OP_UNLOCK = 5,   // gives it back
};

#endif
