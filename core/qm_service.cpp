// Service pass of one session: what a session is sent on its own once per
// pass of the service thread, after its receive steps.

#include "core/qm_session.h"
#include "core/qm_session_priv.h"

int QMConnectionMustToCheck(QMConnection *session, long now_sec, long now_usec) {
  (void)now_usec;
  if (!session) return 0;

  // Time-out. Closing sessions (time-out 5 or less) end without a log line.
  long silent = now_sec - (long)session->last_alive.tv_sec;
  if (silent > session->alive_timeout) {
    if (session->alive_timeout > 5)
      QMCP_LOG("%s:%d: now - lastalive= %d, outtime=%d\n\n", "QMConnectionMustToCheck", __LINE__,
               (int)silent, session->alive_timeout);
    return 0;
  }
  // A session gets its creation time-out to log in, however busy it keeps its
  // connection: silent or chatty, it must not hold a place of the limit.
  if (session->logged_in != 1 && now_sec - session->created_sec > QMCP_CREATE_TIMEOUT) {
    QMCP_LOG("%s:%d: connectionID=%d no login within %d s\n", "QMConnectionMustToCheck", __LINE__,
             session->connection_id, QMCP_CREATE_TIMEOUT);
    return 0;
  }

  // Still to come: the reader policy of live sessions: the share buffer's skip
  // rules on the video and audio positions come here, before the flush.

  int r = session_afterwrite(session);
  if (r == 0) {
    session->alive_timeout = QMCP_CLOSING_TIMEOUT;
    QMCP_LOG("%s:%d: session closed!\n", "QMConnectionMustToCheck", __LINE__);
    return -1;
  }
  if (r < 0) return -1;
  QMCPupdatetimer(session);

  // Still to come: the upgrade posting: while the upgrade mode is on, the upgrade
  // session's full chunk buffer goes to the C2C mailbox, and every other
  // session is queued TLV 468 (QMConnectionSendUpDataMessage), here, before
  // the replies are sent.

  r = QMConnectionSendSignaling(session);
  if (r <= 0) return -1;

  if (session->alive_timeout <= 4) return 1;

  // Still to come: the senders by work state: download, playback frames, search
  // result, upgrade acknowledgements, live audio and video frames with the
  // keep-alive of a live session whose stream is silent.

  return 1;
}
