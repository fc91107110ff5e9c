/*
 * Turns a command number and its request bytes into one handler call and one status. handleCmd is
 * the way in: it asks for the integrity flag first, then switches on the number, and offers a
 * number it does not list to platformCommand before refusing it. The handlers look up their fields
 * with tlvGet and pass pointers and lengths to the function that does the work, whose status goes
 * back unchanged. No state is kept here between commands.
 */
#include "CommandHandler/CommandHandler.h"

#include "CommandHandler/Pcr.h"
#include "common/DebugPrint.h"
#include "common/TLV.h"
#include "platform/OemFlag.h"
#include "platform/PlatformCommand.h"

namespace ta {
namespace {

const char kSeparator[] = "[D]VEXIR ======================================\n";

// For commands that cannot go on without a wrapped key: a failed look-up is logged and its status
// handed back for the caller to return. handleComplexCommand calls tlvGet itself, since there the
// key may be absent.
int32_t getWrappedKey(uint8_t *inData, uint32_t inDataLen, uint32_t *len, uint8_t **value) {
    const int32_t res = tlvGet(inData, inDataLen, TLV_WRAPPED_KEY, len, value);
    if (res != 0) printf("[E]VEXIR Error getting TLV_WRAPPED_KEY\n");
    return res;
}

// The two verifications: TLV_WRAPPED_KEY and TLV_TIMESTAMP, handed to `op`.
int32_t handleVerify(verifyKeyOp_t op, uint8_t *inData, uint32_t inDataLen) {
    uint8_t *wrappedKey = nullptr;
    uint32_t wrappedKeyLen = 0;
    uint8_t *timeData = nullptr;
    uint32_t timeDataLen = 0;
    int32_t res = getWrappedKey(inData, inDataLen, &wrappedKeyLen, &wrappedKey);
    if (res != 0) return res;
    // Both fields must be found before `op` runs; a failed look-up ends the command with tlvGet's
    // own status.
    res = tlvGet(inData, inDataLen, TLV_TIMESTAMP, &timeDataLen, &timeData);
    if (res != 0) return res;
    return op(wrappedKey, wrappedKeyLen, timeData, timeDataLen);
}

}  // namespace

int32_t handleComplexCommand(genSKCallback_t func, uint8_t *inData, uint32_t inDataLen,
                             uint8_t *outData, uint32_t *outDataLen) {
    uint8_t *keyInfo = nullptr;
    uint32_t keyInfoLen = 0;
    uint8_t *wrappedKey = nullptr;
    uint32_t wrappedKeyLen = 0;
    uint8_t *TID = nullptr;
    uint32_t TIDLen = 0;
    uint8_t *attrs = nullptr;
    uint32_t attrsLen = 0;

    int32_t res = tlvGet(inData, inDataLen, TLV_KEY_INFO, &keyInfoLen, &keyInfo);
    if (res != 0) {
        printf("[E]VEXIR Error getting TLV_KEY_INFO\n");
        return res;
    }
    // The cast below relies on this exact match: with a shorter value, reading the record would
    // run past its end. Lengths of 131 and 133 are both refused.
    if (keyInfoLen != sizeof(KeyInfo_t)) {
        printf("[E]VEXIR keyInfoLen != sizeof(KeyInfo_t)\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    // Whatever status tlvGet fails with counts as absent. Pointer and length are then reset
    // together, so `func` sees null and 0 and can tell that no key came.
    if (tlvGet(inData, inDataLen, TLV_WRAPPED_KEY, &wrappedKeyLen, &wrappedKey) != 0) {
        printf("[D]VEXIR TLV_WRAPPED_KEY absent, but maybe it's OK\n");
        wrappedKey = nullptr;
        wrappedKeyLen = 0;
    }
    res = tlvGet(inData, inDataLen, TLV_TID, &TIDLen, &TID);
    if (res != 0) {
        printf("[E]VEXIR Error getting TLV_TID\n");
        return res;
    }
    if (tlvGet(inData, inDataLen, TLV_ATTRS, &attrsLen, &attrs) != 0) {
        printf("[D]VEXIR TLV_ATTRS absent, but maybe it's OK\n");
        attrs = nullptr;
        attrsLen = 0;
    }
    // Values start on 4-byte addresses, so the record can be used in place;
    // the request is the TA's private copy, so it may be rewritten there.
    KeyInfo_t *info = reinterpret_cast<KeyInfo_t *>(keyInfo);
    // Has to run before `func` reads the record. A later look-up of TLV_KEY_INFO in this request
    // would find the converted bytes.
    keyInfoFromWire(info);
    return func(info, outData, outDataLen, wrappedKey, wrappedKeyLen, TID, TIDLen, attrs,
                attrsLen);
}

int32_t handleGetVEXIRCert(certType_t type, uint8_t *inData, uint32_t inDataLen,
                           uint8_t *outData, uint32_t *outDataLen) {
    uint8_t *wrappedKey = nullptr;
    uint32_t wrappedKeyLen = 0;
    const int32_t res = getWrappedKey(inData, inDataLen, &wrappedKeyLen, &wrappedKey);
    if (res != 0) return res;
    return getVEXIRCert(type, outData, outDataLen, wrappedKey, wrappedKeyLen);
}

// Differs from handleGetVEXIRCert only in the function it ends in; the dispatcher picks between
// them by certificate type.
int32_t handleGetZEMCert(certType_t certType, uint8_t *inData, uint32_t inDataLen,
                         uint8_t *outData, uint32_t *outDataLen) {
    uint8_t *wrappedKey = nullptr;
    uint32_t wrappedKeyLen = 0;
    const int32_t res = getWrappedKey(inData, inDataLen, &wrappedKeyLen, &wrappedKey);
    if (res != 0) return res;
    return getZEMCert(certType, outData, outDataLen, wrappedKey, wrappedKeyLen);
}

int32_t handleVerifyVXCert(uint8_t *inData, uint32_t inDataLen, uint8_t *, uint32_t *) {
    return handleVerify(verifySDKey, inData, inDataLen);
}

int32_t handleVerifyServiceKey(uint8_t *inData, uint32_t inDataLen, uint8_t *, uint32_t *) {
    return handleVerify(verifyServiceKey, inData, inDataLen);
}

int32_t handleCmd(int32_t cmdId, uint8_t *inData, uint32_t inDataLen, uint8_t *outData,
                  uint32_t *outDataLen) {
    // Comes before the request is touched or the number looked at. The flag's value itself is the
    // status, so a flag of 3 returns 3.
    const int32_t flag = getOemFlag();
    if (flag != 0) {
        printf("[E]VEXIR Integrity check error : %d\n", flag);
        return flag;
    }
    // From here on every path reaches the closing separator, so a command's log lines lie between
    // two of them. outDataLen must not be null, as it is read next.
    printf("%s", kSeparator);
    printf("[D]VEXIR handleCmd id 0x%x, inLen %d, outLen %d\n", static_cast<unsigned>(cmdId),
           static_cast<int>(inDataLen), static_cast<int>(*outDataLen));

    int32_t ret = VEXIR_ERR_UNKNOWN_COMMAND;
    switch (cmdId) {
        case CMD_GEN_SD_KEY:
            ret = handleComplexCommand(getOTA_SD_PK, inData, inDataLen, outData, outDataLen);
            break;
        case CMD_SIGN_DATA:
            ret = handleComplexCommand(signDataWithKey, inData, inDataLen, outData, outDataLen);
            break;
        case CMD_STORE_OTA_CERTS:
            ret = handleComplexCommand(storeOTACerts, inData, inDataLen, outData, outDataLen);
            break;
        case CMD_VERIFY_VX_CERT:
            // The handler leaves the length alone, so it is cleared afterwards, on failure too.
            // Otherwise a capacity of 4096 would come back as 4096 bytes of answer.
            ret = handleVerifyVXCert(inData, inDataLen, outData, outDataLen);
            *outDataLen = 0;
            break;
        case CMD_GET_VX_CERT:
            ret = handleGetZEMCert(CERT_VX, inData, inDataLen, outData, outDataLen);
            break;
        case CMD_GET_DRK_CERT:
            ret = handleGetZEMCert(CERT_DRK, inData, inDataLen, outData, outDataLen);
            break;
        case CMD_GET_SD_CERT:
            ret = handleGetVEXIRCert(CERT_SD, inData, inDataLen, outData, outDataLen);
            break;
        case CMD_GET_SM0_CERT:
            ret = handleGetVEXIRCert(CERT_SM0, inData, inDataLen, outData, outDataLen);
            break;
        case CMD_GET_SM1_CERT:
            ret = handleGetVEXIRCert(CERT_SM1, inData, inDataLen, outData, outDataLen);
            break;
        // The flag travels as the status, with no answer bytes. A flag already set was returned at
        // the top, so this case runs only after that first reading gave 0.
        case CMD_GET_OEM_FLAG:
            *outDataLen = 0;
            ret = getOemFlag();
            break;
        // The PCR commands get the request whole; no field is looked up here for them.
        case CMD_READ_PCR:
            ret = readPcr(inData, inDataLen, outData, outDataLen);
            break;
        case CMD_EXTEND_PCR:
            ret = extendPcr(inData, inDataLen, outData, outDataLen);
            break;
        case CMD_VERIFY_SERVICE_KEY:
            ret = handleVerifyServiceKey(inData, inDataLen, outData, outDataLen);
            *outDataLen = 0;
            break;
        default:
            // True means the number was recognised, not that the command succeeded: a failed
            // CMD_FACTORY_WRAP also returns true, with its error in `ret`.
            if (!platformCommand(cmdId, inData, inDataLen, outData, outDataLen, &ret)) {
                printf("[E]VEXIR Unknown command ID: 0x%x\n", static_cast<unsigned>(cmdId));
                ret = VEXIR_ERR_UNKNOWN_COMMAND;
            }
            break;
    }

    printf("[D]VEXIR handleCmd ret %d outLen %d\n", ret, static_cast<int>(*outDataLen));
    printf("%s", kSeparator);
    return ret;
}

}  // namespace ta
