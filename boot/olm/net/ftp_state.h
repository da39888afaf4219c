// The recovery FTP session's states. The numbers are kept: the update-image
// collector compares its upload kind with them.
#ifndef OLM_NET_FTP_STATE_H
#define OLM_NET_FTP_STATE_H

#include <stdint.h>

namespace olm {

enum ftp_state : uint32_t {
    FTP_IDLE = 0, // no session since reset
    FTP_CONNECTED = 2, // control connection open, not logged in
    FTP_LOGGED_IN = 3, // no data connection prepared
    FTP_PASSIVE = 4, // data block listening or connected
    FTP_ERASING = 5, // flash STOR accepted, erase running
    FTP_UPDATE_UPLOAD = 6, // receiving an update image
    FTP_CONFIG_UPLOAD = 7, // receiving a configuration record
    FTP_STORE_UPLOAD = 8, // receiving data for the flash store or RAM
    FTP_SENDING = 9, // sending RETR data
};

} // namespace olm

#endif
