/* Traffic-control rule store of the appliance platform: one rule file per
 * adapter inside a configuration directory, and the reload that applies a
 * directory's rules.
 *
 * Error stack codes recorded by the rule store (OLIBCErrGet):
 *   0x0016  a NULL argument, an invalid adapter name or directory path (".."),
 *           a close under another directory or adapter than the open, or an
 *           ORVI_TC_APPLY other than "kernel" and "plan"
 *   0x0200  out of memory
 *   0x0201  a directory or rule file cannot be opened, read or written
 *   0x0300  a rule file is malformed or truncated
 *   0x0301  a rule's ceiling exceeds its device's upper bound (reload -2)
 *   0x0302  the guaranteed rates of a device exceed its upper bound (reload -3)
 *   0x0303  a rule's source is not "all", an IPv4/IPv6 address or prefix, or a MAC
 *   0x0304  a rule names an unknown service or its port list is unusable
 *   0x0305  a device would need more filters than the store allows
 *   0x0306  applying a batch with tc failed
 *   0x0307  an enabled rule's rates are unusable (minrate below 1, maxrate
 *           negative, or a non-zero maxrate below minrate)
 *   0x0308  a device to re-apply does not exist
 *
 * Reload results: 0 all applied; -2 (0x0301) and -3 (0x0302) the bound
 * checks; -1 a directory or file that cannot be read, a malformed file,
 * unusable rates or a bad ORVI_TC_APPLY; the generator's own negative value
 * (never -2 or -3) when it refuses a rule or tc fails.
 */
#ifndef ORVI_FW_TC_H
#define ORVI_FW_TC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVI_TC_ERR_FORMAT 0x0300
#define ORVI_TC_ERR_CEIL 0x0301
#define ORVI_TC_ERR_RATESUM 0x0302
#define ORVI_TC_ERR_SOURCE 0x0303
#define ORVI_TC_ERR_PORTS 0x0304
#define ORVI_TC_ERR_TOOMANY 0x0305
#define ORVI_TC_ERR_APPLY 0x0306
#define ORVI_TC_ERR_RATE 0x0307
#define ORVI_TC_ERR_NODEV 0x0308

typedef enum _tag_orvi_firewall_protocol_ {
  ORVI_FW_PROTO_TCP = 1,
  ORVI_FW_PROTO_UDP = 2,
  ORVI_FW_PROTO_ALL = 3,
  /* Stored records may hold any 32-bit number; these bounds make every
     int32 value a valid value of the type, so reading one is defined. */
  ORVI_FW_PROTO_INT32_MIN_ = -2147483647 - 1,
  ORVI_FW_PROTO_INT32_MAX_ = 2147483647
} _tag_orvi_firewall_protocol_;

typedef struct _tag_orvi_firewall_tc_rule_ {
  int32_t id;
  int32_t enabled;
  char source[128];
  char* ports;
  _tag_orvi_firewall_protocol_ protocol;
  int32_t minrate;
  int32_t maxrate;
  int32_t ipDirection;
  struct _tag_orvi_firewall_tc_rule_* next;
} TcRule;

typedef struct TcRuleList {
  char adapter[16];
  TcRule* rules;
  /* store's own fields follow */
  int32_t count;
} TcRuleList;

typedef struct TcRuleFile TcRuleFile; /* opaque rule file handle */

int ORVIFwTcRuleGetByAdapter(const char* dir, const char* adapter, TcRuleList** list);
void ORVIFwTcRulesFreeByAdapter(TcRuleList* list);
TcRuleFile* ORVIFwTcRuleOpen(const char* dir, const char* adapter);
int ORVIFwTcBufRuleInit(TcRule** rule);
int ORVIFwTcRuleWrite(TcRuleFile* file, const TcRule* rule);
void ORVIFwTcBufRulesFree(TcRule* rule);
int ORVIFwTcRuleClose(const char* dir, TcRuleFile* file, const char* adapter);
int ORVIFwTcRuleReload(const char* dir);

/* Not used by the module: the tc batch that a reload of dir would apply to
 * the device of adapter, after the same checks. *batch receives a heap
 * string the caller frees; 0, or negative with an error recorded. */
int ORVIFwTcRulePlan(const char* dir, const char* adapter, char** batch);

/* Configuration directories as a whole, for saves: every path resolves under
 * the appliance root like the rule files' directories. Only rule files
 * ("<adapter>.rules") are copied and committed. The live and the staging
 * directory are never renamed or removed, only their files change: under a
 * hardened service both are mount points.
 *
 * ORVIFwTcDirLock: the lock that the saves and loads of every process and
 * thread on one appliance root share (a lock file under run/tc, mode 0644):
 * exclusive for a save or a recovery, shared for a load. Waits up to 30 s
 * for other holders; NULL on failure or timeout with an error recorded and a
 * log line. ORVIFwTcDirUnlock releases it (NULL accepted). Hold it
 * exclusively around every call below. */
typedef struct TcDirLock TcDirLock;
TcDirLock* ORVIFwTcDirLock(int exclusive);
void ORVIFwTcDirUnlock(TcDirLock* lock);

/* ORVIFwTcDirRecover finishes or undoes a save that was interrupted between
 * its staging copy and its end, given the live and the staging directory
 * (a copy kept by older versions, <live>_rescue, is looked at too and
 * removed only once its rules are live). A live directory without any rule file beside a copy that
 * has some counts as missing. It logs one line saying what it did. Modes: */
#define ORVI_TC_RECOVER_LOOK 0 /* change nothing: only tell (shared lock enough) */
#define ORVI_TC_RECOVER_ALL 1  /* finish or undo whatever was interrupted */
#define ORVI_TC_RECOVER_SAVE 2 /* ALL, then create the live directory when there is none */
/* Results, or negative with an error recorded: */
#define ORVI_TC_DIR_READY 0   /* the live directory is there and complete */
#define ORVI_TC_DIR_FRESH 1   /* neither the live directory nor any copy: no rules yet */
#define ORVI_TC_DIR_PENDING 2 /* LOOK only: an interrupted save must be recovered first */
int ORVIFwTcDirRecover(const char* live, const char* staging, int mode);

/* Copies the rule files of src into dst, which is created when missing and
 * must hold no rule file (recovery and ORVIFwTcDirEmpty empty it); 0, or
 * negative with an error recorded. */
int ORVIFwTcDirCopy(const char* src, const char* dst);

/* Puts the rule files of the staging directory in the live one (created when
 * missing), file by file under a journal kept in the staging directory.
 * 0 on success (the staging directory keeps its files); -1 when it failed
 * with the live directory untouched; -2 when it failed after the live files
 * began to change: the staging directory then keeps the journal and
 * ORVIFwTcDirRecover completes the commit. */
int ORVIFwTcDirCommit(const char* staging, const char* live);

/* Removes everything in a directory, which itself stays; a missing one is no
 * error. What cannot be removed is kept with a log line, and fails the call
 * only when it is a rule file. A staging directory with an unfinished commit
 * is refused (-1). */
int ORVIFwTcDirEmpty(const char* dir);

/* ---- Link bounds and live statistics (not used by the module) ---- */

/* The upper bound in KB/s that a reload checks the rules of adapter against
 * ("upload": the WAN device): the key file's tc_bandwidth_<dev>, else the
 * link speed times 125, else 10000 Mbit/s. 0, or -1 when adapter is not a
 * valid name or has no device. */
int ORVIFwTcUpperBoundGet(const char* adapter, int64_t* kbps);

/* What one rule's class (or the default class) has passed since it was made. */
typedef struct ORVIFwTcRuleStats {
  int32_t position; /* 1-based place of the rule in the adapter's rule file;
                       0: the default class, the traffic no rule matched */
  uint32_t classid; /* major << 16 | minor */
  uint64_t bytes;
  uint64_t packets;
  uint64_t drops;
  uint64_t overlimits;
  uint64_t rateBytes;   /* current rate, bytes per second (kernel estimate) */
  uint64_t ratePackets; /* current rate, packets per second */
} ORVIFwTcRuleStats;

typedef struct ORVIFwTcStats {
  char device[16]; /* the adapter's device, "" when it has none */
  int32_t live;    /* 1: read from the kernel; 0: nothing to read, see reason */
  char reason[160];
  int32_t count;            /* items: the default class first (when live), */
  ORVIFwTcRuleStats* items; /* then the rules that have a class, in order */
} ORVIFwTcStats;

/* The kernel's class statistics of adapter's device mapped to the rules of
 * the adapter's file in dir (classes are numbered as the reload numbers
 * them). In plan mode, or when the device is missing or has no rule
 * classes, live is 0 with a reason and there are no items. 0 with *stats
 * set (free with ORVIFwTcStatsFree), or -1 with an error recorded. */
int ORVIFwTcStatsGet(const char* dir, const char* adapter, ORVIFwTcStats** stats);
void ORVIFwTcStatsFree(ORVIFwTcStats* stats);

/* ---- Whether the kernel runs the stored rules (not used by the module) ---- */

/* Device states: */
#define ORVI_TC_IN_SYNC 0 /* it runs the tree its stored rules give */
#define ORVI_TC_DRIFTED                                                      \
  1                       /* it runs something else: another program changed \
                             or cleared its tree, or the stored rules (or    \
                             its bound) changed since they were applied */
#define ORVI_TC_MISSING 2 /* the device does not exist */
#define ORVI_TC_NOT_APPLIED                          \
  3 /* plan mode, or nothing applied to it yet since \
       the system started */

typedef struct ORVIFwTcDeviceState {
  char device[16];   /* "" when the adapter names none (upload, no WAN set) */
  char adapters[64]; /* the adapters whose rules it takes, comma separated */
  int32_t state;     /* ORVI_TC_IN_SYNC ... */
  char reason[160];  /* one printable line; "" when in sync */
} ORVIFwTcDeviceState;

typedef struct ORVIFwTcStatus {
  int32_t kernel; /* 1: kernel mode; 0: plan mode */
  int32_t count;
  ORVIFwTcDeviceState* devices; /* in device name order */
} ORVIFwTcStatus;

/* The state of every device that the rule files of dir give rules to
 * (adapters map to devices as in a reload). The kernel's tree of each device
 * is read back with tc and compared with the tree read right after its last
 * good batch was applied (run/tc/DEV.tree beside run/tc/DEV.tc); counters
 * and the kernel's own default qdiscs do not count. Holds the store's lock
 * shared (do not hold it when calling). 0 with *status set (free with
 * ORVIFwTcStatusFree), or -1 with an error recorded. */
int ORVIFwTcStatusGet(const char* dir, ORVIFwTcStatus** status);
void ORVIFwTcStatusFree(ORVIFwTcStatus* status);

/* Re-applies the stored rules of dir that go to one device, through the
 * checks of a reload, under the store's exclusive lock as a save holds it
 * (do not hold it when calling), after finishing a save that was
 * interrupted (staging directory: dir with "_tmp" appended). Kernel mode
 * only. With ORVI_TC_REAPPLY_IF_NEEDED a device found in sync under the lock
 * is left alone. 0 applied; 1 left alone; negative with an error recorded
 * and logged: -2 and -3 the bound checks as in a reload, -1 otherwise (plan
 * mode, no rules go to the device, ORVI_TC_ERR_NODEV for a missing device,
 * tc failed: the device then runs its last good batch). */
#define ORVI_TC_REAPPLY_IF_NEEDED 1
int ORVIFwTcDeviceReapply(const char* dir, const char* device, int flags);

#ifdef __cplusplus
}
#endif

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
#ifdef __cplusplus
#define ORVI_TC_STATIC_ASSERT static_assert
#else
#define ORVI_TC_STATIC_ASSERT _Static_assert
#endif
#include <stddef.h>
ORVI_TC_STATIC_ASSERT(offsetof(TcRule, id) == 0, "TcRule.id");
ORVI_TC_STATIC_ASSERT(offsetof(TcRule, enabled) == 4, "TcRule.enabled");
ORVI_TC_STATIC_ASSERT(offsetof(TcRule, source) == 8, "TcRule.source");
ORVI_TC_STATIC_ASSERT(offsetof(TcRule, ports) == 136, "TcRule.ports");
ORVI_TC_STATIC_ASSERT(offsetof(TcRule, protocol) == 140, "TcRule.protocol");
ORVI_TC_STATIC_ASSERT(offsetof(TcRule, minrate) == 144, "TcRule.minrate");
ORVI_TC_STATIC_ASSERT(offsetof(TcRule, maxrate) == 148, "TcRule.maxrate");
ORVI_TC_STATIC_ASSERT(offsetof(TcRule, ipDirection) == 152, "TcRule.ipDirection");
ORVI_TC_STATIC_ASSERT(offsetof(TcRule, next) == 156, "TcRule.next");
ORVI_TC_STATIC_ASSERT(offsetof(TcRuleList, rules) == 16, "TcRuleList.rules");
#endif

#endif
