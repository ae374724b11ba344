// Posted callbacks stand in for window messages: each thread has its own
// first-in, first-out queue, and a long operation dispatches one at a time.
#include "korbase.h"
#include "platform/posix/posix_internal.h"

namespace kor::plat {

namespace {

struct Message {
  void (*callback)(void *context);
  void *context;
  Message *next;
};

struct MessageQueue {
  Message *head = nullptr;
  Message *tail = nullptr;
  // Messages still queued when the thread ends are dropped with it.
  ~MessageQueue() {
    while (head != nullptr) {
      Message *next = head->next;
      MemFree(head);
      head = next;
    }
  }
};

thread_local MessageQueue tQueue;

}  // namespace

// A message that cannot be queued for lack of memory is lost, as a posted
// message is when the queue is full.
void PostCallback(void (*callback)(void *context), void *context) {
  if (callback == nullptr) return;
  auto *message = static_cast<Message *>(MemAlloc(sizeof(Message), false));
  if (message == nullptr) return;
  *message = Message{callback, context, nullptr};
  if (tQueue.tail == nullptr) {
    tQueue.head = message;
  } else {
    tQueue.tail->next = message;
  }
  tQueue.tail = message;
}

bool DispatchOneMessage() {
  Message *message = tQueue.head;
  if (message == nullptr) return false;
  // Taken off the queue before it runs: the callback may post or dispatch.
  tQueue.head = message->next;
  if (tQueue.head == nullptr) tQueue.tail = nullptr;
  Message copy = *message;
  MemFree(message);
  copy.callback(copy.context);
  return true;
}

}  // namespace kor::plat
