/* The C face of the library, used from C99 as an integrator would, against tmsim on each
 * transport: TCP and UDP on 127.0.0.1, a pseudo-terminal registered as a COM port, a disk image.
 * Usage: capi_test TMSIM_PROGRAM */
/* posix_spawn, setenv, mkdtemp and clock_gettime in strict C99 */
#define _POSIX_C_SOURCE 200809L /* NOLINT(bugprone-reserved-identifier) */

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tr750viadev.h"

/* Runs the library's C functions case by case against a simulator child process and counts every
   check that does not hold. Most cases follow one path: start tmsim, learn from its ready line
   where it listens, connect a fresh device to it, run exchanges, destroy the device, then stop the
   child. The environment is passed to each child, so a variable that tmsim needs must be set
   before it is started. The cases share the failure count, the simulator's path and one temporary
   folder; main sets the last two before the first case and turns the count into the exit code. */
extern char** environ;

/* Raised by both check macros. They run on the main thread only: the hook, the progress callback
   and the command thread record what they see and leave the checking to their case, so no lock is
   needed. */
static int failures = 0;
static const char* tmsim_program = NULL;
/* A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters in
   place. */
static char work_dir[] = "/tmp/capi_test.XXXXXX";

/* A failed check is printed and counted but does not leave the function, so the simulator is still
   stopped and the later cases still run. */
#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

/* The call under test is evaluated exactly once, into got_, and so may have side effects. The
   expected code comes first; both codes are printed by name. */
#define CHECK_RESULT(expected, actual)                                                            \
    do {                                                                                          \
        const int32_t got_ = (actual);                                                            \
        if (got_ != (expected)) {                                                                 \
            fprintf(stderr, "%s:%d: %s gave %s (%d), expected %s\n", __FILE__, __LINE__, #actual, \
                    dx_result_name(got_), (int)got_, dx_result_name(expected));                   \
            ++failures;                                                                           \
        }                                                                                         \
    } while (0)

/* ---- tmsim as a child process: started, awaited until its "ready" line, stopped by pid ---- */

typedef struct simulator {
    /* Above 0 only while a child is running; start_simulator and stop_simulator set it to -1
       otherwise. */
    pid_t pid;
    char ready[512]; /* the ready line without its line end; empty when none came */
} simulator;

/* Reads one line from `fd` within `limit_ms`. */
static void read_ready_line(int fd, char* line, size_t size, int limit_ms) {
    size_t used = 0;
    line[0] = 0;
    for (;;) {
        struct pollfd p;
        char c = 0;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        /* The limit applies to each wait for a byte, not to the line as a whole. A timeout, an
           error or the end of the pipe discards what was gathered, so a caller never parses half a
           line. */
        if (poll(&p, 1, limit_ms) <= 0 || read(fd, &c, 1) != 1) {
            line[0] = 0;
            return;
        }
        /* One place is kept for the terminating zero: with a buffer of 512, a line is cut after
           511 characters and the character just read is dropped. */
        if (c == '\n' || used + 1 == size) {
            line[used] = 0;
            return;
        }
        line[used++] = c;
    }
}

/* Starts tmsim with the arguments (null-terminated list); sim->pid is -1 when it failed. */
static void start_simulator(simulator* sim, const char* const* args) {
    char* argv[32];
    size_t n = 0;
    int out[2];
    posix_spawn_file_actions_t actions;
    sim->pid = -1;
    sim->ready[0] = 0;
    argv[n++] = (char*)tmsim_program;
    /* The program's name takes slot 0 and the list end needs one slot, so at most 30 arguments fit
       into the 32 places; further ones are left out. */
    while (*args != NULL && n < 31) {
        argv[n++] = (char*)*args++;
    }
    argv[n] = NULL;
    if (tmsim_program == NULL || pipe(out) != 0) {
        return;
    }
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    /* posix_spawn returns an error number and may leave the pid unspecified on failure, hence the
       explicit -1. */
    if (posix_spawn(&sim->pid, tmsim_program, &actions, NULL, argv, environ) != 0) {
        sim->pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    /* The parent's copy of the write end has to go before the read below. While it is open, a
       child that dies without a line would not show as the end of the pipe, and the read would
       last until its time limit. */
    close(out[1]);
    if (sim->pid > 0) {
        read_ready_line(out[0], sim->ready, sizeof sim->ready, 10000);
    }
    close(out[0]);
}

static void stop_simulator(simulator* sim) {
    int status = 0;
    /* Makes a second stop, or a stop after a failed start, do nothing. It also keeps kill away
       from 0 and -1, which address the caller's process group and every process it may signal. */
    if (sim->pid <= 0) {
        return;
    }
    kill(sim->pid, SIGTERM);
    /* Waits for the child to be gone and reaps it, so no zombie stays and its port is free when
       the next case starts. */
    waitpid(sim->pid, &status, 0);
    sim->pid = -1;
}

/* ---- progress ---- */

typedef struct progress_record {
    int calls;
    int32_t last;
    int went_back; /* a figure lower than the one before it */
} progress_record;

static void record_progress(void* user, int32_t percent) {
    progress_record* record = (progress_record*)user;
    /* The first figure has nothing to be compared with, so calls is tested first. An equal figure
       is not a step back: 50, 50, 100 passes, 50, 40 sets the flag. */
    if (record->calls > 0 && percent < record->last) {
        record->went_back = 1;
    }
    record->last = percent;
    ++record->calls;
}

/* ---- the verbs on a connected device ---- */

/* Command 129, a 252-byte read of area 133 with progress, a write of it with command 134 and
 * the read back of what was written. */
static void exercise_verbs(dx_device* device) {
    /* Starts at a value other than the expected 1, so the check after the first command proves
       that the call wrote it. */
    uint16_t status = 7;
    uint32_t value = 0;
    uint8_t info[252];
    uint8_t changed[252];
    uint8_t back[252];
    progress_record read_progress = {0, 0, 0};
    progress_record write_progress = {0, 0, 0};

    CHECK_RESULT(DX_RESULT_OK, dx_send_command(device, 1, 129, 0, &status, &value, 0));
    CHECK(status == 1);

    CHECK_RESULT(DX_RESULT_OK, dx_read_data(device, 1, 133, info, sizeof info, 0, &status, &value,
                                            0, record_progress, &read_progress));
    CHECK(status == 1);
    CHECK(read_progress.calls > 0);
    CHECK(read_progress.last == 100);
    CHECK(!read_progress.went_back);

    /* Starting from the bytes just read, only bytes 4 to 8 differ in what is written, and the rest
       of the area goes back as it was. */
    memcpy(changed, info, sizeof changed);
    /* Five bytes without the terminating zero; a length of 6 would also overwrite byte 9. */
    memcpy(changed + 4, "C-API", 5);
    CHECK_RESULT(DX_RESULT_OK, dx_write_data(device, 1, 134, changed, sizeof changed, 0, &status,
                                             &value, 0, record_progress, &write_progress));
    CHECK(write_progress.last == 100);
    /* Cleared so that a read which reports success but delivers nothing cannot pass the comparison
       below. */
    memset(back, 0, sizeof back);
    /* Passes null for status, value, callback and user pointer, which covers these optional
       arguments along with the read back. */
    CHECK_RESULT(DX_RESULT_OK,
                 dx_read_data(device, 1, 133, back, sizeof back, 0, NULL, NULL, 0, NULL, NULL));
    CHECK(memcmp(back, changed, sizeof back) == 0);
}

/* ---- cases ---- */

static void names_and_version(void) {
    int major = -1;
    int minor = -1;
    int patch = -1;
    /* All three numbers must parse; the -1 start values keep a failed parse from passing the check
       of the major number. */
    CHECK(sscanf(dx_version(), "%d.%d.%d", &major, &minor, &patch) == 3);
    CHECK(major == 1);
    CHECK(strcmp(dx_result_name(DX_RESULT_OK), "DX_OK") == 0);
    CHECK(strcmp(dx_result_name(DX_RESULT_ERR_REFUSED), "DX_ERR_REFUSED") == 0);
    CHECK(strcmp(dx_result_name(DX_ERR_CANCELLED), "DX_ERR_CANCELLED") == 0);
    /* A code outside the table still gives a string, which callers may print or compare without a
       null test. */
    CHECK(strcmp(dx_result_name(12345), "unknown") == 0);
    CHECK(strcmp(dx_cause_name(DX_CAUSE_PERMISSION_DENIED), "permission denied") == 0);
    CHECK(strcmp(dx_cause_name(DX_CAUSE_NO_ANSWER), "no answer") == 0);
    CHECK(strcmp(dx_cause_name(-1), "unknown") == 0);
}

static void null_device_and_no_connection(void) {
    dx_device* device = dx_create(NULL);
    /* 77 and 88 are markers: the check after the failed command on the unconnected device finds
       them only if neither was written. */
    uint16_t status = 77;
    uint32_t value = 88;
    char name[16] = "localhost";
    CHECK_RESULT(DX_RESULT_ERR_CONNECT, dx_send_command(NULL, 1, 129, 0, &status, &value, 0));
    CHECK_RESULT(DX_RESULT_ERR_CONNECT, dx_connect_ums(NULL, 1));
    CHECK_RESULT(DX_RESULT_ERR_CONNECT, dx_connect_get_ip(NULL, name, sizeof name));
    /* These two return nothing to check; the test is that the program survives them. */
    dx_disconnect(NULL);
    dx_destroy(NULL);
    CHECK(device != NULL);
    /* Before any connect: -2, out-parameters untouched. */
    CHECK_RESULT(DX_RESULT_ERR_CONNECT, dx_send_command(device, 1, 129, 0, &status, &value, 0));
    CHECK(status == 77 && value == 88);
    CHECK_RESULT(DX_RESULT_ERR_CONNECT, dx_power_off(device, 1, 200));
    CHECK_RESULT(DX_RESULT_NO_ADDRESS, dx_connect_net(device, 1, NULL, 5005, 0, 0));
    dx_destroy(device);
}

static void name_lookup(void) {
    dx_device* device = dx_create(NULL);
    char name[32] = "localhost";
    char small[6] = "local";
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    CHECK_RESULT(DX_RESULT_OK, dx_connect_get_ip(device, name, sizeof name));
    CHECK(strcmp(name, "127.0.0.1") == 0);
    /* An address that does not fit leaves the buffer alone. */
    strcpy(name, "localhost");
    CHECK_RESULT(DX_RESULT_OK, dx_connect_get_ip(device, name, 10));
    CHECK(strcmp(name, "127.0.0.1") == 0);
    strcpy(small, "local");
    /* The result is not checked, since whether the name "local" resolves depends on the machine.
       The buffer must be unchanged either way. */
    dx_connect_get_ip(device, small, sizeof small);
    CHECK(strcmp(small, "local") == 0);
    /* No zero within the given 4 bytes: the call has to fail by the size alone, without searching
       beyond the array. */
    CHECK_RESULT(DX_RESULT_ERR_CONNECT,
                 dx_connect_get_ip(device, unterminated, sizeof unterminated));
    CHECK_RESULT(DX_RESULT_ERR_CONNECT, dx_connect_get_ip(device, name, 0));
    dx_destroy(device);
}

static int net_port_of(const simulator* sim) {
    int port = 0;
    /* The simulators are started with port 0 and report the port in use here. 0 means that no
       usable ready line came. */
    return sscanf(sim->ready, "ready net %d", &port) == 1 ? port : 0;
}

static void network(void) {
    static const char* const args[] = {"net", "--port", "0", NULL};
    simulator sim;
    dx_device* device = dx_create(NULL);
    int port;
    int udp;
    uint16_t status = 0;
    uint32_t value = 0;
    start_simulator(&sim, args);
    port = net_port_of(&sim);
    CHECK(port > 0);
    /* One simulator and one device serve both passes, TCP first and then UDP. The loop is skipped
       when no port is known. */
    for (udp = 0; udp <= 1 && port > 0; ++udp) {
        CHECK_RESULT(DX_RESULT_OK, dx_connect_net(device, 1, "127.0.0.1", port, udp, 0));
        exercise_verbs(device);
        /* A second connect while connected: 1 at once, nothing opened. */
        CHECK_RESULT(DX_RESULT_OK, dx_connect_ums(device, 1));
        dx_power_on_all(device); /* nothing on a network link */
        CHECK_RESULT(DX_RESULT_OK, dx_send_command(device, 1, 129, 0, &status, &value, 0));
        CHECK_RESULT(DX_RESULT_OK, dx_power_off(device, 1, 200));
        /* The power-off closed the link; the next exchange fails at link level. */
        CHECK_RESULT(DX_RESULT_ERR_SEND, dx_send_command(device, 1, 129, 0, &status, &value, 0));
        /* Needed before the UDP pass: a connect on a device that still counts as connected returns
           OK without opening anything, so the new transport would go untested. */
        dx_disconnect(device);
    }
    dx_destroy(device);
    stop_simulator(&sim);
}

static void refused_by_terminal(void) {
    static const char* const args[] = {"--status", "0", "net", "--port", "0", NULL};
    simulator sim;
    dx_device* device = dx_create(NULL);
    /* Starts at 9 so that the 0 found later must have come from the exchange: a refusal still
       delivers the terminal's status. */
    uint16_t status = 9;
    uint32_t value = 0;
    start_simulator(&sim, args);
    CHECK_RESULT(DX_RESULT_OK, dx_connect_net(device, 1, "127.0.0.1", net_port_of(&sim), 0, 0));
    CHECK_RESULT(DX_RESULT_ERR_REFUSED, dx_send_command(device, 1, 129, 0, &status, &value, 0));
    CHECK(status == 0);
    dx_destroy(device);
    stop_simulator(&sim);
}

/* A host configuration file: the settings it names, and dx_open_comm_port connecting by them;
 * dx_destroy writes the connected settings back. */
static void configuration_file(void) {
    static const char* const args[] = {"net", "--port", "0", "--udp", NULL};
    simulator sim;
    char ini[256];
    FILE* file;
    dx_device* device;
    dx_settings settings;
    char line[256];
    int saw_port = 0;
    start_simulator(&sim, args);
    snprintf(ini, sizeof ini, "%s/host.ini", work_dir);
    file = fopen(ini, "w");
    CHECK(file != NULL);
    if (file == NULL) {
        stop_simulator(&sim);
        return;
    }
    /* The port is known only once the simulator is running, so the file is written after its
       start. Device number 7 differs from the 1 used in other cases, which shows that it came from
       the file. */
    fprintf(file, "[TYPE]\nDEVICEID=7\nCALLTYPE=3\nIPADDRESS=127.0.0.1\nNETPORTNUM=%d\n",
            net_port_of(&sim));
    fclose(file);

    device = dx_create(ini);
    memset(&settings, 0, sizeof settings);
    CHECK(dx_show_com_property_dialog(device, 0, &settings) == 7);
    CHECK(settings.call_type == 3);
    CHECK(settings.device_id == 7);
    CHECK(settings.net_port == net_port_of(&sim));
    CHECK(strcmp(settings.ip_address, "127.0.0.1") == 0);
    /* The settings pointer is optional; the device number is returned all the same. */
    CHECK(dx_show_com_property_dialog(device, 0, NULL) == 7);
    CHECK_RESULT(DX_RESULT_OK, dx_open_comm_port(device));
    CHECK_RESULT(DX_RESULT_OK, dx_send_command(device, 7, 129, 0, NULL, NULL, 0));
    /* Must come before the file is read again, because the settings are written back on
       destruction. */
    dx_destroy(device);

    file = fopen(ini, "r");
    while (file != NULL && fgets(line, sizeof line, file) != NULL) {
        int port = 0;
        /* The key has to stand at the very start of the line, and the number must equal the
           simulator's port. */
        if (sscanf(line, "NETPORTNUM=%d", &port) == 1 && port == net_port_of(&sim)) {
            saw_port = 1;
        }
    }
    if (file != NULL) {
        fclose(file);
    }
    CHECK(saw_port);
    stop_simulator(&sim);
}

static void mass_storage(void) {
    char image[256];
    const char* args[5];
    simulator sim;
    dx_device* device;
    snprintf(image, sizeof image, "%s/terminal.img", work_dir);
    args[0] = "ums";
    args[1] = "--image";
    args[2] = image;
    args[3] = "--create";
    args[4] = NULL;
    start_simulator(&sim, args);
    CHECK(strncmp(sim.ready, "ready ums", 9) == 0);
    /* Set before the device is created, so the library finds the image as its disk. The simulator
       has the path as an argument and does not depend on this variable. */
    setenv("DEVLINK_UMS_DRIVES", image, 1);
    device = dx_create(NULL);
    CHECK_RESULT(DX_RESULT_OK, dx_connect_ums(device, 1));
    exercise_verbs(device);
    dx_destroy(device);
    stop_simulator(&sim);
    /* Environment variables outlive the case, so each case removes the one it set. */
    unsetenv("DEVLINK_UMS_DRIVES");
}

static void serial_line(void) {
    char ports[256];
    const char* args[4];
    simulator sim;
    dx_device* device;
    int com = 0;
    snprintf(ports, sizeof ports, "%s/ports.ini", work_dir);
    /* Set before the simulator starts so that the child inherits it: both sides then use the same
       ports file, and the COM number in the ready line can be looked up here. */
    setenv("DEVLINK_PORTS_FILE", ports, 1);
    args[0] = "serial";
    args[1] = "--baud";
    args[2] = "115200";
    args[3] = NULL;
    start_simulator(&sim, args);
    CHECK(sscanf(sim.ready, "ready serial COM%d", &com) == 1);
    CHECK(dx_port_baud_rate(com) == 115200);
    /* A port number with no entry falls back to 9600, while the simulator's own port gives the
       115200 it was started with. */
    CHECK(dx_port_baud_rate(250) == 9600); /* no settings text */
    device = dx_create(NULL);
    CHECK_RESULT(DX_RESULT_OK, dx_connect_comm(device, 1, com, dx_port_baud_rate(com), NULL, 0, 0));
    exercise_verbs(device);
    /* Unlike on a network link, this may act on a serial line; the command after it shows that the
       connection still works. */
    dx_power_on_all(device);
    CHECK_RESULT(DX_RESULT_OK, dx_send_command(device, 1, 129, 0, NULL, NULL, 0));
    dx_destroy(device);
    stop_simulator(&sim);
    unsetenv("DEVLINK_PORTS_FILE");
}

/* ---- failures, cancel and trace ---- */

/* A port of 127.0.0.1 that nothing listens on: bound, then released. */
static int free_tcp_port(void) {
    struct sockaddr_in address;
    socklen_t length = sizeof address;
    int port = 0;
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* The port in the cleared address is 0, so bind lets the system choose a free one and
       getsockname tells which. If any step fails, the function returns 0. */
    if (probe >= 0 && bind(probe, (struct sockaddr*)&address, sizeof address) == 0 &&
        getsockname(probe, (struct sockaddr*)&address, &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (probe >= 0) {
        close(probe);
    }
    return port;
}

static void failure_records(void) {
    static const char* const silent_args[] = {"--no-reply", "net", "--port", "0", "--tcp", NULL};
    static const char* const refusing_args[] = {"--status", "0", "net", "--port", "0", NULL};
    simulator sim;
    dx_failure failure;
    dx_device* device = dx_create(NULL);

    /* Nothing failed yet; a null device reads as an empty record. */
    CHECK(dx_last_failure(device, NULL) == DX_CAUSE_NONE);
    /* The && guarantees that the call has filled the record before its result field is read. */
    CHECK(dx_last_failure(NULL, &failure) == DX_CAUSE_NONE && failure.result == 0);

    CHECK_RESULT(DX_RESULT_ERR_CONNECT,
                 dx_connect_net(device, 1, "127.0.0.1", free_tcp_port(), 0, 0));
    CHECK(dx_last_failure(device, &failure) == DX_CAUSE_REFUSED);
    CHECK(failure.result == DX_RESULT_ERR_CONNECT && failure.cause == DX_CAUSE_REFUSED);
    CHECK(failure.error_number == ECONNREFUSED);
    CHECK(failure.message[0] != 0);

    start_simulator(&sim, silent_args);
    CHECK_RESULT(DX_RESULT_OK, dx_connect_net(device, 1, "127.0.0.1", net_port_of(&sim), 0, 0));
    /* The record still held the refused connect; a call that succeeds resets it. */
    CHECK(dx_last_failure(device, &failure) == DX_CAUSE_NONE && failure.result == DX_RESULT_OK);
    /* The simulator was told not to reply, so this has to run into its time limit. 300 keeps that
       wait short. */
    CHECK_RESULT(DX_RESULT_ERR_SEND, dx_send_command(device, 1, 129, 0, NULL, NULL, 300));
    CHECK(dx_last_failure(device, &failure) == DX_CAUSE_NO_ANSWER);
    CHECK(failure.result == DX_RESULT_ERR_SEND);
    dx_disconnect(device);
    stop_simulator(&sim);

    start_simulator(&sim, refusing_args);
    CHECK_RESULT(DX_RESULT_OK, dx_connect_net(device, 1, "127.0.0.1", net_port_of(&sim), 0, 0));
    CHECK_RESULT(DX_RESULT_ERR_REFUSED, dx_send_command(device, 1, 129, 0, NULL, NULL, 0));
    /* Distinct from the refused connect above: there the system turned the connection down, here
       the terminal answered and declined the command. */
    CHECK(dx_last_failure(device, &failure) == DX_CAUSE_TERMINAL_REFUSED);
    dx_destroy(device);
    stop_simulator(&sim);
}

/* What the trace hook saw, and a signal once a command frame went out. */
typedef struct trace_record {
    /* Guards the fields below: during the cancel test the exchange runs on a second thread while
       the main thread waits for the count. */
    pthread_mutex_t mutex;
    pthread_cond_t sent;
    int commands_sent;
    int replies_received;
    int frames;
    int empty_frames;
    uint64_t last_time_us;
    int time_went_back;
} trace_record;

static void record_frame(void* user, int32_t direction, int32_t link, int32_t kind,
                         uint64_t time_us, const uint8_t* bytes, size_t length) {
    trace_record* record = (trace_record*)user;
    (void)link;
    pthread_mutex_lock(&record->mutex);
    ++record->frames;
    if (bytes == NULL || length == 0) {
        ++record->empty_frames;
    }
    /* The last time starts at 0, so the first frame cannot count as a step back; equal times are
       accepted too. */
    if (time_us < record->last_time_us) {
        record->time_went_back = 1;
    }
    record->last_time_us = time_us;
    if (direction == DX_TRACE_SENT && kind == DX_FRAME_COMMAND) {
        ++record->commands_sent;
        /* Signalled with the mutex held and after the count is raised, so the waiting thread
           cannot miss the change between its test and its wait. */
        pthread_cond_broadcast(&record->sent);
    }
    if (direction == DX_TRACE_RECEIVED && kind == DX_FRAME_REPLY) {
        ++record->replies_received;
    }
    pthread_mutex_unlock(&record->mutex);
}

/* Hands one call to a thread and its outcome back. The caller sets the device before the start and
   reads the other two fields only after the join. */
typedef struct exchange {
    dx_device* device;
    int32_t result;
    struct timespec ended;
} exchange;

static void* run_command(void* argument) {
    exchange* call = (exchange*)argument;
    call->result = dx_send_command(call->device, 1, 129, 0, NULL, NULL, 5000);
    /* Taken on the worker as soon as the call returns, so the time the main thread needs for the
       join is not measured. */
    clock_gettime(CLOCK_MONOTONIC, &call->ended);
    return NULL;
}

static double ms_between(const struct timespec* from, const struct timespec* to) {
    /* The nanosecond part may be negative and still adds up: from 1 s 900000000 ns to 2 s
       100000000 ns gives 1000 - 800 = 200 ms. */
    return (double)(to->tv_sec - from->tv_sec) * 1000.0 +
           (double)(to->tv_nsec - from->tv_nsec) / 1e6;
}

static void trace_and_cancel(void) {
    static const char* const args[] = {"--delay", "300", "net", "--port", "0", "--tcp", NULL};
    simulator sim;
    trace_record record;
    exchange call;
    pthread_t thread;
    struct timespec cancelled;
    struct timespec deadline;
    dx_failure failure;
    dx_device* device = dx_create(NULL);
    /* Has to precede the two init calls, since clearing the record afterwards would wipe the
       initialised mutex and condition variable. */
    memset(&record, 0, sizeof record);
    pthread_mutex_init(&record.mutex, NULL);
    pthread_cond_init(&record.sent, NULL);
    start_simulator(&sim, args);
    CHECK_RESULT(DX_RESULT_OK, dx_connect_net(device, 1, "127.0.0.1", net_port_of(&sim), 0, 0));
    /* Set after the connect, so the counts checked below start with the first command. */
    dx_set_trace(device, record_frame, &record);

    /* A cancel with nothing running leaves the next call alone. */
    dx_cancel(device);
    CHECK_RESULT(DX_RESULT_OK, dx_send_command(device, 1, 129, 0, NULL, NULL, 0));
    CHECK(record.commands_sent == 1 && record.replies_received == 1);
    CHECK(record.empty_frames == 0 && !record.time_went_back);

    /* Cancelled once its command is on the wire: back within 50 ms, connection usable. */
    call.device = device;
    call.result = 0;
    CHECK(pthread_create(&thread, NULL, run_command, &call) == 0);
    clock_gettime(CLOCK_REALTIME, &deadline); /* the condition variable's clock */
    deadline.tv_sec += 10;
    pthread_mutex_lock(&record.mutex);
    /* The first command already made the count 1, so 2 means that the thread's command is out. The
       loop absorbs spurious wake-ups and ends on a timeout, which the check after it then reports. */
    while (record.commands_sent < 2 &&
           pthread_cond_timedwait(&record.sent, &record.mutex, &deadline) == 0) {
    }
    CHECK(record.commands_sent == 2);
    /* Released before the cancel, because the hook takes the same mutex and would hold up the
       worker if it had a frame to record. */
    pthread_mutex_unlock(&record.mutex);
    clock_gettime(CLOCK_MONOTONIC, &cancelled);
    dx_cancel(device);
    /* Only after the join may the result and end time be read without a lock. */
    pthread_join(thread, NULL);
    CHECK_RESULT(DX_ERR_CANCELLED, call.result);
    CHECK(ms_between(&cancelled, &call.ended) <= 50.0);
    CHECK(dx_last_failure(device, &failure) == DX_CAUSE_CANCELLED);
    /* The same connection without a reconnect: a cancelled exchange must not spoil the one that
       follows. */
    CHECK_RESULT(DX_RESULT_OK, dx_send_command(device, 1, 129, 0, NULL, NULL, 0));

    /* No hook, no frames. */
    dx_set_trace(device, NULL, NULL);
    record.frames = 0;
    CHECK_RESULT(DX_RESULT_OK, dx_send_command(device, 1, 129, 0, NULL, NULL, 0));
    CHECK(record.frames == 0);
    dx_destroy(device);
    stop_simulator(&sim);
    /* Destroyed last, when the hook is removed and the device is gone, so nothing can still lock
       them. */
    pthread_cond_destroy(&record.sent);
    pthread_mutex_destroy(&record.mutex);
}

int main(int argc, char** argv) {
    char command[300];
    /* Exit code 2 stands for wrong usage, 1 for a failed check or no work folder, 0 for success. */
    if (argc != 2) {
        fprintf(stderr, "usage: capi_test TMSIM_PROGRAM\n");
        return 2;
    }
    tmsim_program = argv[1];
    if (mkdtemp(work_dir) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    names_and_version();
    null_device_and_no_connection();
    name_lookup();
    network();
    refused_by_terminal();
    configuration_file();
    mass_storage();
    serial_line();
    failure_records();
    trace_and_cancel();
    snprintf(command, sizeof command, "rm -rf '%s'", work_dir);
    /* Failing to remove the folder is reported but does not fail the test. */
    if (system(command) != 0) {
        fprintf(stderr, "could not remove %s\n", work_dir);
    }
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("all C API checks passed\n");
    return 0;
}
