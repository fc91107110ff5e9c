/*
 * libcrypto's error queue in the TA, kept small: codes only, in a ring of
 * ERR_NUM_ERRORS slots with the usual oldest-first reading and marks.
 * Source locations and texts are dropped, so raising an error allocates
 * nothing and the queue never holds heap memory. One TA instance runs one
 * thread at a time, so the queue is a single static.
 */
#include <stdarg.h>
#include <string.h>

#include <openssl/err.h>

static struct {
    unsigned long code[ERR_NUM_ERRORS];
    int marks[ERR_NUM_ERRORS];
    size_t top;    /* newest slot; equal to bottom when empty */
    size_t bottom; /* slot before the oldest */
} err_q;

static size_t next_slot(size_t i)
{
    return (i + 1) % ERR_NUM_ERRORS;
}

static size_t prev_slot(size_t i)
{
    return i > 0 ? i - 1 : ERR_NUM_ERRORS - 1;
}

void ERR_new(void)
{
    err_q.top = next_slot(err_q.top);
    /* A full ring drops its oldest entry. */
    if (err_q.top == err_q.bottom)
        err_q.bottom = next_slot(err_q.bottom);
    err_q.code[err_q.top] = 0;
    err_q.marks[err_q.top] = 0;
}

void ERR_set_debug(const char *file, int line, const char *func)
{
    (void)file;
    (void)line;
    (void)func;
}

void ERR_vset_error(int lib, int reason, const char *fmt, va_list args)
{
    (void)fmt;
    (void)args;
    if (err_q.top == err_q.bottom)
        return; /* no slot from ERR_new */
    if (lib == ERR_LIB_SYS)
        err_q.code[err_q.top] = ERR_SYSTEM_FLAG | ((unsigned long)reason & ~ERR_SYSTEM_FLAG);
    else
        err_q.code[err_q.top] = ERR_PACK(lib, 0, reason);
}

void ERR_set_error(int lib, int reason, const char *fmt, ...)
{
    va_list args;

    va_start(args, fmt);
    ERR_vset_error(lib, reason, fmt, args);
    va_end(args);
}

void ERR_clear_error(void)
{
    memset(&err_q, 0, sizeof(err_q));
}

unsigned long ERR_get_error(void)
{
    size_t i;

    if (err_q.top == err_q.bottom)
        return 0;
    i = next_slot(err_q.bottom);
    err_q.bottom = i;
    err_q.marks[i] = 0;
    return err_q.code[i];
}

unsigned long ERR_peek_error(void)
{
    return err_q.top == err_q.bottom ? 0 : err_q.code[next_slot(err_q.bottom)];
}

unsigned long ERR_peek_last_error(void)
{
    return err_q.top == err_q.bottom ? 0 : err_q.code[err_q.top];
}

/* Marks the newest entry; with nothing queued there is nothing to mark. */
int ERR_set_mark(void)
{
    if (err_q.top == err_q.bottom)
        return 0;
    err_q.marks[err_q.top]++;
    return 1;
}

/* Drops entries newer than the last mark, then the mark itself. */
int ERR_pop_to_mark(void)
{
    while (err_q.top != err_q.bottom && err_q.marks[err_q.top] == 0) {
        err_q.code[err_q.top] = 0;
        err_q.top = prev_slot(err_q.top);
    }
    if (err_q.top == err_q.bottom)
        return 0;
    err_q.marks[err_q.top]--;
    return 1;
}

int ERR_clear_last_mark(void)
{
    size_t i = err_q.top;

    while (i != err_q.bottom && err_q.marks[i] == 0)
        i = prev_slot(i);
    if (i == err_q.bottom)
        return 0;
    err_q.marks[i]--;
    return 1;
}
