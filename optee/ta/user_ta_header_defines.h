/*
 * The VEXIR TA's identity and properties as OP-TEE reads them from its
 * image (compiled into the dev kit's TA header). They match the property
 * record in ta/entry/TaEntry.cpp.
 */
#ifndef USER_TA_HEADER_DEFINES_H
#define USER_TA_HEADER_DEFINES_H

/* 00000000-0000-0000-0000-000000000046 */
#define TA_UUID { 0x00000000, 0x0000, 0x0000, \
		  { 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46 } }

/* singleInstance 0, multiSession 0, instanceKeepAlive 0: every session
 * gets an instance of its own, gone when the session closes. */
#define TA_FLAGS 0

/* The record's stack. OP-TEE adds its own framework allowance on top. */
#define TA_STACK_SIZE (16 * 1024)

/* libutee's heap (operation and object handles, property look-ups). The
 * TA's own dynamic memory is its static secure heap, not this. */
#define TA_DATA_SIZE (32 * 1024)

#define TA_VERSION "ver. none      "
#define TA_DESCRIPTION "descr. none    "

#endif /* USER_TA_HEADER_DEFINES_H */
