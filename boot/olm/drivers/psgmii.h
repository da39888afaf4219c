// The PSGMII link between the switch and the five-port PHY: calibration and
// the packet-generator self-test over the board's ports.
#ifndef OLM_DRIVERS_PSGMII_H
#define OLM_DRIVERS_PSGMII_H

#include <stdint.h>

#include "drivers/eth.h"

namespace olm {

constexpr uint32_t PSGMII_PHY = 5; // the PHY's PSGMII side
constexpr uint32_t PSGMII_SELF_TEST_ROUNDS = 100;
constexpr uint32_t PSGMII_TEST_PACKETS = 0x3000;

void psgmii_calibrate();
// Rounds until every port passes alone and all together (at most 100, each
// failed one followed by a calibration): the rounds run.
uint32_t psgmii_self_test(const EthBoardConfig &config);
void psgmii_self_test_end(const EthBoardConfig &config);

} // namespace olm

#endif
