// Product types and command-result texts of the powerline base library.
#include <powerline/powerline_base.h>

namespace plc {

// The maker's adapters carry product types 32 to 63.
bool IsProductTypeVek(uint8_t product_type) { return product_type >= 32 && product_type <= 63; }

const char *CommandResultToString(int result) {
    switch (result) {
    case 0: return "Success";
    case 1: return "Failure";
    case 2: return "InvalidParameter";
    case 3: return "NotSupported";
    case 4: return "Busy";
    case 5: return "Timeout";
    case 101: return "UnknownMessage";
    case 373: return "PBOInvalidCouplingType";
    case 374: return "PBOInvalidBandDescriptors";
    case 375: return "PBOTryAgain";
    case 376: return "PBOInvalidNumberOfBands";
    case 377: return "PBOPreviousRequestOngoing";
    case 378: return "PBOPreviousBackOffRestored";
    case 379: return "PBORequestFailed";
    default: return "Unknown";
    }
}

} // namespace plc
