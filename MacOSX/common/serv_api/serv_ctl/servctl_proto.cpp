/*
 * Sends RetCode answers to a session and keeps the number of the request being answered in a
 * per-thread variable. A reply carries that number only while it is above 0.
 */
#include "common/serv_api/serv_ctl/servctl_proto.h"

namespace {

// A forked child answering for its request inherits the number with it.
thread_local int32_t reply_seq = 0;

} // namespace

extern "C" void servctl_set_reply_seq(int32_t seq)
{
    reply_seq = seq;
}

extern "C" int32_t servctl_reply_seq(void)
{
    return reply_seq;
}

extern "C" void send_ret_to_client(gserv_t *server, gserv_sess_t *sess, int code)
{
    if (server == nullptr || sess == nullptr)
        return;
    gmsg_t *msg = gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_RET_CODE);
    if (msg == nullptr)
        return;
    gmsg_add_int(msg, SCTL_KEY_RETCODE, code);
    if (reply_seq > 0)
        gmsg_add_int(msg, SCTL_KEY_REQ_SEQ, reply_seq);
    gserv_send_msg(server, sess, msg);
    gmsg_release(msg);
}
