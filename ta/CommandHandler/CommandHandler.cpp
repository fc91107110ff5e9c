#include "CommandHandler/CommandHandler.h"

#include "common/DebugPrint.h"

namespace ta {

int32_t handleCmd(int32_t cmdId, uint8_t *, uint32_t, uint8_t *, uint32_t *) {
    printf("[E]VEXIR Unknown command ID: 0x%x\n", static_cast<unsigned>(cmdId));
    return VEXIR_ERR_UNKNOWN_COMMAND;
}

}  // namespace ta
