/*
 * Test TCTI: stands in for the tpm2-tss "device" TCTI in tests.
 *
 * Built as libtss2-tcti-device.so.0 and put first on LD_LIBRARY_PATH of a test
 * child, it is what the TCTI loader finds for the name "device". It forwards
 * every command to an swtpm instance (through the swtpm TCTI), writes one log
 * line per command and, on demand, answers a command itself with a failure
 * that a real TPM does not produce at will. Configured only by environment
 * variables of the test process:
 *
 *   KORVANE_TEST_TCTI_SWTPM         swtpm server socket path (required)
 *   KORVANE_TEST_TCTI_LOG           file that receives the command log
 *   KORVANE_TEST_TCTI_FAIL_FLUSH    1-based numbers of FlushContext commands
 *                                   to fail with TPM_RC_HANDLE, e.g. "1,5"
 *   KORVANE_TEST_TCTI_FAIL_COMMAND  "<command>:<rc>", e.g. "Load:0x1df": every
 *                                   such command is answered with rc
 *   KORVANE_TEST_TCTI_DUMP          when set, each line also carries the whole
 *                                   command and response as cmd=<hex> rsp=<hex>
 *
 * Log lines (one per command, written when its response arrives):
 *   init conf=<text the loader passed>
 *   <Command> sessions=<n> attrs=<hex>,... [tpmKey=<hex> salt=<bytes>]
 *             [handle=<hex>] [cmd=<hex>] [out=<hex>] rc=<hex>[ injected] [rsp=<hex>]
 */
#include <tss2/tss2_tcti.h>
#include <tss2/tss2_tcti_swtpm.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Stored in the common header by init; self() accepts a context only while it holds this value,
   and finalize clears it. */
#define TEST_TCTI_MAGIC 0x6b6f7276746573ULL
/* At most this many flush numbers are read; further entries in KORVANE_TEST_TCTI_FAIL_FLUSH are
   ignored. */
#define MAX_FAILS 16
/* Length of one log line; append cuts longer text, which matters mostly when
   KORVANE_TEST_TCTI_DUMP adds whole commands and responses. */
#define LINE_BYTES 32768

/* TPM 2.0 command codes of the commands the log names; any other code is logged as cc_ followed by
   its hex value. */
enum {
    CC_CREATE_PRIMARY = 0x131,
    CC_CREATE = 0x153,
    CC_ECDH_ZGEN = 0x154,
    CC_LOAD = 0x157,
    CC_SIGN = 0x15D,
    CC_FLUSH_CONTEXT = 0x165,
    CC_START_AUTH_SESSION = 0x176,
    CC_GET_CAPABILITY = 0x17A,
    CC_HIERARCHY_CHANGE_AUTH = 0x129
};

/* common must stay the first member so that the TSS2_TCTI_CONTEXT pointer the stack passes can be
   cast to TestTcti. */
typedef struct {
    TSS2_TCTI_CONTEXT_COMMON_V2 common;
    TSS2_TCTI_CONTEXT *inner;
    char logPath[4096];
    unsigned failFlush[MAX_FAILS];
    size_t failFlushCount;
    /* Counts FlushContext commands over the context's life; transmit increments it before
       comparing, so the first flush is number 1. */
    unsigned flushSeen;
    /* Zero means no command is to be failed; no listed command has code zero. */
    uint32_t failCommand;
    uint32_t failRc;
    /* A 10-byte response header prepared by injectResponse; while fakePending is set, receive
       returns it instead of reading from swtpm. */
    uint8_t fake[10];
    int fakePending;
    /* Set by describe so that finishLine, which sees only the response, knows which command it
       answers. */
    uint32_t lastCommand;
    int dump;
    char line[LINE_BYTES];
} TestTcti;

static const struct {
    uint32_t cc;
    const char *name;
    /* Number of handles in the command's handle area, which describe skips to reach the
       authorisation area; FlushContext takes its handle as a parameter, so it has none, and
       StartAuthSession has two (tpmKey and bind). */
    unsigned handles;
} commands[] = {
    {CC_CREATE_PRIMARY, "CreatePrimary", 1},
    {CC_CREATE, "Create", 1},
    {CC_ECDH_ZGEN, "ECDH_ZGen", 1},
    {CC_LOAD, "Load", 1},
    {CC_SIGN, "Sign", 1},
    {CC_FLUSH_CONTEXT, "FlushContext", 0},
    {CC_START_AUTH_SESSION, "StartAuthSession", 2},
    {CC_GET_CAPABILITY, "GetCapability", 0},
    {CC_HIERARCHY_CHANGE_AUTH, "HierarchyChangeAuth", 1},
};

/* Returns NULL for an unlisted code and then leaves *handles untouched, so callers preset it. */
static const char *commandName(uint32_t cc, unsigned *handles) {
    for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i) {
        if (commands[i].cc == cc) {
            if (handles != NULL) *handles = commands[i].handles;
            return commands[i].name;
        }
    }
    return NULL;
}

/* TPM command and response fields are big-endian. */
static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

__attribute__((format(printf, 2, 3))) static void append(TestTcti *t, const char *fmt, ...) {
    const size_t used = strlen(t->line);
    va_list args;
    va_start(args, fmt);
    if (used < LINE_BYTES) vsnprintf(t->line + used, LINE_BYTES - used, fmt, args);
    va_end(args);
}

static void appendHex(TestTcti *t, const char *key, const uint8_t *data, size_t size) {
    append(t, " %s=", key);
    for (size_t i = 0; i < size; ++i) append(t, "%02x", data[i]);
}

/* The file is opened in append mode and closed for every line, so each line is on disk as soon as
   it is written; with no log path nothing is written. */
static void writeLog(const TestTcti *t, const char *text) {
    if (t->logPath[0] == '\0') return;
    FILE *f = fopen(t->logPath, "a");
    if (f == NULL) return;
    fprintf(f, "%s\n", text);
    fclose(f);
}

/* Describes a command: its name, the sessions of its authorisation area and the
 * fields that show how sessions are started and what is flushed. */
static void describe(TestTcti *t, const uint8_t *cmd, size_t size) {
    t->line[0] = '\0';
    /* A command shorter than the 10-byte header (tag, size, code) is logged as "short-command"
       without further parsing. */
    if (size < 10) {
        snprintf(t->line, LINE_BYTES, "short-command");
        return;
    }
    const uint16_t tag = be16(cmd);
    const uint32_t cc = be32(cmd + 6);
    unsigned handles = 0;
    const char *name = commandName(cc, &handles);
    if (name != NULL)
        snprintf(t->line, LINE_BYTES, "%s", name);
    else
        snprintf(t->line, LINE_BYTES, "cc_%03x", cc);
    t->lastCommand = cc;

    /* The authorisation area follows the header and the handle area; it is parsed only for tag
       0x8002 and for listed commands, whose handle count is known. */
    size_t offset = 10 + 4u * handles;
    unsigned sessions = 0;
    char attrs[128] = "";
    if (tag == 0x8002 && name != NULL && offset + 4 <= size) {
        const uint32_t authSize = be32(cmd + offset);
        size_t p = offset + 4;
        const size_t end = p + authSize;
        /* Each session is a 4-byte handle, a nonce (2-byte size plus bytes), one attribute byte
           and an hmac (2-byte size plus bytes). Authsize 9 with an empty nonce and hmac and
           attribute 01 consumes exactly 9 bytes and logs "sessions=1 attrs=01"; the loop stops
           when the declared area runs past the command. */
        while (p + 4 + 2 <= end && end <= size) {
            p += 4; /* session handle */
            p += 2 + be16(cmd + p); /* nonce */
            if (p + 1 > end) break;
            const uint8_t a = cmd[p];
            p += 1;
            if (p + 2 > end) break;
            p += 2 + be16(cmd + p); /* hmac */
            size_t used = strlen(attrs);
            snprintf(attrs + used, sizeof attrs - used, "%s%02x", sessions ? "," : "", a);
            ++sessions;
        }
    }
    append(t, " sessions=%u attrs=%s", sessions, attrs[0] ? attrs : "-");
    /* StartAuthSession has no authorisation area: after tpmKey (offset 10) and bind (14) come
       nonceCaller at 18 and then encryptedSalt, whose size is logged as salt, 0 for an unsalted
       session. */
    if (cc == CC_START_AUTH_SESSION && size >= 22) {
        const uint32_t tpmKey = be32(cmd + 10);
        size_t p = 18;
        if (p + 2 <= size) p += 2 + be16(cmd + p); /* nonceCaller */
        const unsigned salt = p + 2 <= size ? be16(cmd + p) : 0u;
        append(t, " tpmKey=%08x salt=%u", tpmKey, salt);
    }
    if (cc == CC_FLUSH_CONTEXT && size >= 14) append(t, " handle=%08x", be32(cmd + 10));
    if (t->dump) appendHex(t, "cmd", cmd, size);
}

static void finishLine(TestTcti *t, const uint8_t *rsp, size_t size, int injected) {
    if (size >= 10) {
        const uint32_t rc = be32(rsp + 6);
        /* Only these three commands return a handle at offset 10 of a successful response, and it
           is logged as out. */
        const int hasHandle =
            t->lastCommand == CC_START_AUTH_SESSION || t->lastCommand == CC_CREATE_PRIMARY || t->lastCommand == CC_LOAD;
        if (rc == 0 && hasHandle && size >= 14) append(t, " out=%08x", be32(rsp + 10));
        append(t, " rc=0x%x", rc);
    }
    if (injected) append(t, " injected");
    if (t->dump) appendHex(t, "rsp", rsp, size);
    writeLog(t, t->line);
}

static TestTcti *self(TSS2_TCTI_CONTEXT *ctx) {
    TestTcti *t = (TestTcti *)ctx;
    /* Returns NULL for a context this library did not set up or one already finalised. */
    return (t != NULL && t->common.v1.magic == TEST_TCTI_MAGIC) ? t : NULL;
}

static void injectResponse(TestTcti *t, uint32_t rc) {
    /* Header of a response without sessions: tag 8001, size 10, then the code big-endian; for
       0x18B the last four bytes are 00 00 01 8B. */
    const uint8_t header[10] = {
        0x80, 0x01, 0, 0, 0, 10, (uint8_t)(rc >> 24), (uint8_t)(rc >> 16), (uint8_t)(rc >> 8), (uint8_t)rc};
    memcpy(t->fake, header, sizeof header);
    t->fakePending = 1;
}

static TSS2_RC transmit(TSS2_TCTI_CONTEXT *ctx, size_t size, const uint8_t *cmd) {
    TestTcti *t = self(ctx);
    if (t == NULL) return TSS2_TCTI_RC_BAD_CONTEXT;
    /* The command is described before any fault is applied, so injected commands are logged like
       forwarded ones. */
    describe(t, cmd, size);
    const uint32_t cc = size >= 10 ? be32(cmd + 6) : 0;
    if (cc == CC_FLUSH_CONTEXT) {
        /* Flushes are counted before the check; with "1,5" the first and fifth FlushContext are
           answered with the error and never reach swtpm, so their handles stay loaded. */
        ++t->flushSeen;
        for (size_t i = 0; i < t->failFlushCount; ++i) {
            if (t->failFlush[i] == t->flushSeen) {
                injectResponse(t, 0x18B); /* TPM_RC_HANDLE, parameter 1 */
                return TSS2_RC_SUCCESS;
            }
        }
    }
    /* A FlushContext selected by both settings gets the flush fault, as that check comes first; a
       matching command is not sent to swtpm at all. */
    if (t->failCommand != 0 && cc == t->failCommand) {
        injectResponse(t, t->failRc);
        return TSS2_RC_SUCCESS;
    }
    return Tss2_Tcti_Transmit(t->inner, size, cmd);
}

static TSS2_RC receive(TSS2_TCTI_CONTEXT *ctx, size_t *size, uint8_t *rsp, int32_t timeout) {
    TestTcti *t = self(ctx);
    if (t == NULL) return TSS2_TCTI_RC_BAD_CONTEXT;
    if (t->fakePending) {
        /* A call with rsp NULL only asks for the size and leaves the fake response pending for the
           next call; a too-small buffer also leaves it pending. */
        if (rsp == NULL) {
            *size = sizeof t->fake;
            return TSS2_RC_SUCCESS;
        }
        if (*size < sizeof t->fake) return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
        memcpy(rsp, t->fake, sizeof t->fake);
        *size = sizeof t->fake;
        t->fakePending = 0;
        finishLine(t, rsp, *size, 1);
        return TSS2_RC_SUCCESS;
    }
    TSS2_RC rc = Tss2_Tcti_Receive(t->inner, size, rsp, timeout);
    /* Forwarded responses are logged only when read into a buffer, so a size query adds no line. */
    if (rc == TSS2_RC_SUCCESS && rsp != NULL) finishLine(t, rsp, *size, 0);
    return rc;
}

static void finalize(TSS2_TCTI_CONTEXT *ctx) {
    TestTcti *t = self(ctx);
    if (t == NULL) return;
    /* Only the inner TCTI is released here; the context memory belongs to the caller. Clearing
       magic makes later calls on this context return BAD_CONTEXT. */
    Tss2_Tcti_Finalize(t->inner);
    free(t->inner);
    t->inner = NULL;
    t->common.v1.magic = 0;
}

static TSS2_RC cancel(TSS2_TCTI_CONTEXT *ctx) {
    TestTcti *t = self(ctx);
    return t == NULL ? TSS2_TCTI_RC_BAD_CONTEXT : Tss2_Tcti_Cancel(t->inner);
}

static TSS2_RC getPollHandles(TSS2_TCTI_CONTEXT *ctx, TSS2_TCTI_POLL_HANDLE *handles, size_t *count) {
    TestTcti *t = self(ctx);
    return t == NULL ? TSS2_TCTI_RC_BAD_CONTEXT : Tss2_Tcti_GetPollHandles(t->inner, handles, count);
}

static TSS2_RC setLocality(TSS2_TCTI_CONTEXT *ctx, uint8_t locality) {
    TestTcti *t = self(ctx);
    return t == NULL ? TSS2_TCTI_RC_BAD_CONTEXT : Tss2_Tcti_SetLocality(t->inner, locality);
}

static TSS2_RC makeSticky(TSS2_TCTI_CONTEXT *ctx, TPM2_HANDLE *handle, uint8_t sticky) {
    TestTcti *t = self(ctx);
    return t == NULL ? TSS2_TCTI_RC_BAD_CONTEXT : Tss2_Tcti_MakeSticky(t->inner, handle, sticky);
}

static void readFaults(TestTcti *t) {
    const char *flushes = getenv("KORVANE_TEST_TCTI_FAIL_FLUSH");
    while (flushes != NULL && *flushes != '\0' && t->failFlushCount < MAX_FAILS) {
        char *end = NULL;
        const unsigned long n = strtoul(flushes, &end, 10);
        /* "1,5" gives 1 and 5; parsing stops at the first entry that is not a number, so "1,x,5"
           gives only 1. */
        if (end == flushes) break;
        t->failFlush[t->failFlushCount++] = (unsigned)n;
        flushes = *end == ',' ? end + 1 : end;
    }
    const char *command = getenv("KORVANE_TEST_TCTI_FAIL_COMMAND");
    const char *colon = command != NULL ? strchr(command, ':') : NULL;
    if (colon != NULL) {
        for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i) {
            /* The name before the colon must match a whole table name, ignoring case, so
               "load:0x1df" selects Load; an unknown name leaves failCommand zero and nothing is
               injected. */
            if (strlen(commands[i].name) == (size_t)(colon - command) &&
                strncasecmp(commands[i].name, command, (size_t)(colon - command)) == 0) {
                t->failCommand = commands[i].cc;
            }
        }
        /* Base 0 accepts 0x-prefixed hex, leading-zero octal or decimal. */
        t->failRc = (uint32_t)strtoul(colon + 1, NULL, 0);
    }
}

static TSS2_RC init(TSS2_TCTI_CONTEXT *ctx, size_t *size, const char *conf) {
    /* Two-step TCTI initialisation: a NULL context only asks for the number of bytes to allocate. */
    if (size == NULL) return TSS2_TCTI_RC_BAD_VALUE;
    if (ctx == NULL) {
        *size = sizeof(TestTcti);
        return TSS2_RC_SUCCESS;
    }
    const char *socketPath = getenv("KORVANE_TEST_TCTI_SWTPM");
    /* Without the swtpm socket there is nothing to forward to, so initialisation fails before the
       context is touched. */
    if (socketPath == NULL || *socketPath == '\0') return TSS2_TCTI_RC_IO_ERROR;

    TestTcti *t = (TestTcti *)ctx;
    memset(t, 0, sizeof *t);
    const char *log = getenv("KORVANE_TEST_TCTI_LOG");
    if (log != NULL) snprintf(t->logPath, sizeof t->logPath, "%s", log);
    readFaults(t);
    t->dump = getenv("KORVANE_TEST_TCTI_DUMP") != NULL;

    char innerConf[4200];
    snprintf(innerConf, sizeof innerConf, "path=%s", socketPath);
    size_t innerSize = 0;
    /* The inner swtpm TCTI is set up the same two-step way, on heap memory owned by this context
       and released in finalize. */
    TSS2_RC rc = Tss2_Tcti_Swtpm_Init(NULL, &innerSize, innerConf);
    if (rc != TSS2_RC_SUCCESS) return rc;
    t->inner = calloc(1, innerSize);
    if (t->inner == NULL) return TSS2_TCTI_RC_MEMORY;
    rc = Tss2_Tcti_Swtpm_Init(t->inner, &innerSize, innerConf);
    if (rc != TSS2_RC_SUCCESS) {
        free(t->inner);
        t->inner = NULL;
        return rc;
    }

    /* The magic and function table are filled only after the inner TCTI works, so a failed init
       leaves a context that self() rejects. */
    t->common.v1.magic = TEST_TCTI_MAGIC;
    t->common.v1.version = 2;
    t->common.v1.transmit = transmit;
    t->common.v1.receive = receive;
    t->common.v1.finalize = finalize;
    t->common.v1.cancel = cancel;
    t->common.v1.getPollHandles = getPollHandles;
    t->common.v1.setLocality = setLocality;
    /* makeSticky lives in the version 2 part of the header, which is why version is set to 2. */
    t->common.makeSticky = makeSticky;

    char line[LINE_BYTES];
    /* The conf text the loader passed is not used otherwise; it is only logged. */
    snprintf(line, sizeof line, "init conf=%s", conf != NULL ? conf : "");
    writeLog(t, line);
    return TSS2_RC_SUCCESS;
}

/* The TCTI loader reads this table through Tss2_Tcti_Info and calls its init. */
static const TSS2_TCTI_INFO info = {
    .version = 2,
    .name = "device",
    .description = "test TCTI forwarding to swtpm, with command log and fault injection",
    .config_help = "ignored; see KORVANE_TEST_TCTI_* in the environment",
    .init = init,
};

const TSS2_TCTI_INFO *Tss2_Tcti_Info(void);
const TSS2_TCTI_INFO *Tss2_Tcti_Info(void) { return &info; }
