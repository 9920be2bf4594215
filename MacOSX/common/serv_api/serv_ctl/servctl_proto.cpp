#include "common/serv_api/serv_ctl/servctl_proto.h"

extern "C" void send_ret_to_client(gserv_t *server, gserv_sess_t *sess, int code)
{
    if (server == nullptr || sess == nullptr)
        return;
    gmsg_t *msg = gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_RET_CODE);
    if (msg == nullptr)
        return;
    gmsg_add_int(msg, SCTL_KEY_RETCODE, code);
    gserv_send_msg(server, sess, msg);
    gmsg_release(msg);
}
