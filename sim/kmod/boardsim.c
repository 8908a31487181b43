// SPDX-License-Identifier: GPL-2.0
/*
 * boardsim: the recorder board's own kernel entries for the simulated board.
 *
 * Device side (what the firmware sees):
 *   /proc/board_type   board type text plus a line feed
 *   /proc/uboot_rev    boot loader version text plus a line feed
 *   /proc/nvram        identity lines (DEVICE_SERIAL_NUMBER:..., ...)
 *   /proc/rmc/test     reset hook: a write starting with 'r' records a reset
 *   /dev/hal_nvram     boot loader variables: request 0x40614 gets,
 *                      0x40615 sets one 1088-byte record (name 64, value 1024)
 *
 * Test side (root only), under /proc/boardsim/:
 *   board_type, uboot_rev, nvram   the texts above; a write replaces the text
 *                                  when the file is closed (one trailing line
 *                                  feed of board_type and uboot_rev is dropped)
 *   nvram_env    the variable store as "name=value" lines; a write replaces
 *                the whole store when the file is closed
 *   nvram_log    one line per request: "get NAME", "set NAME=VALUE", with
 *                " -> -ERRNO" appended when the request failed; a write clears
 *   resets       one line per recorded reset: CLOCK_MONOTONIC nanoseconds;
 *                a write clears
 */
#include <linux/fs.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

// Holds the simulated board's state in memory and serves it through proc entries and a misc
// device. The texts, the variable list, the request log and the reset times are shared under
// board_lock while the entries are live. Reads end in entry_show, which picks its output by the
// entry_kind stored with the proc entry. Writes to the texts and the variable store gather in a
// pending_write and take effect on close, while device requests, resets and the clearing of the
// log and resets act at once.
#define NVRAM_NAME_LEN 64
#define NVRAM_VALUE_LEN 1024
#define NVRAM_IOC_GET 0x40614
#define NVRAM_IOC_SET 0x40615
#define NVRAM_MAX_VARS 512
#define NVRAM_LOG_MAX 1024
#define RESETS_MAX 1024
#define FACT_MAX 4096
#define TEXT_MAX (64 * 1024)

// Crosses the user boundary as raw bytes. With char arrays only there is no padding (64 + 1024 =
// 1088), so 32-bit and 64-bit callers share one layout and one handler.
struct nvram_record {
	char name[NVRAM_NAME_LEN];
	char value[NVRAM_VALUE_LEN];
};

struct nvram_var {
	struct list_head node;
	char name[NVRAM_NAME_LEN];
	char value[NVRAM_VALUE_LEN];
};

struct log_line {
	struct list_head node;
	char text[];
};

/* A text that the test side replaces as a whole. */
struct text {
	// Owned heap copy, NULL until the first replacement; len leaves out its closing NUL.
	char *data;
	size_t len;
	size_t max;
	bool strip_lf;
};

// A mutex rather than a spinlock, because holders allocate with GFP_KERNEL and copy to user space,
// and both may sleep.
static DEFINE_MUTEX(board_lock);
static struct text board_type = { .max = FACT_MAX, .strip_lf = true };
static struct text uboot_rev = { .max = FACT_MAX, .strip_lf = true };
static struct text identity = { .max = TEXT_MAX };
static LIST_HEAD(nvram_vars);
static unsigned int nvram_count;
static LIST_HEAD(nvram_log);
static unsigned int nvram_log_count;
static u64 resets[RESETS_MAX];
static unsigned int reset_count;

/* ---- variable store (board_lock held) ---- */

static struct nvram_var *var_find(const char *name)
{
	struct nvram_var *var;

	list_for_each_entry(var, &nvram_vars, node)
		if (!strcmp(var->name, name))
			return var;
	return NULL;
}

// A known name is overwritten in place: it keeps its position in the list and succeeds even when
// the store is full.
static int var_set(const char *name, const char *value)
{
	struct nvram_var *var = var_find(name);

	if (!var) {
		if (nvram_count >= NVRAM_MAX_VARS)
			return -ENOSPC;
		var = kzalloc(sizeof(*var), GFP_KERNEL);
		if (!var)
			return -ENOMEM;
		strscpy(var->name, name, sizeof(var->name));
		list_add_tail(&var->node, &nvram_vars);
		nvram_count++;
	}
	strscpy(var->value, value, sizeof(var->value));
	return 0;
}

static void vars_clear(void)
{
	struct nvram_var *var, *tmp;

	// The _safe form fetches the next node before the current one is freed.
	list_for_each_entry_safe(var, tmp, &nvram_vars, node) {
		list_del(&var->node);
		kfree(var);
	}
	nvram_count = 0;
}

static void log_clear(void)
{
	struct log_line *line, *tmp;

	list_for_each_entry_safe(line, tmp, &nvram_log, node) {
		list_del(&line->node);
		kfree(line);
	}
	nvram_log_count = 0;
}

static void log_request(const char *op, const struct nvram_record *rec, int err)
{
	struct log_line *line;
	// Fits the longest line: "set " + 63 + "=" + 1023 + " -> -28" + NUL is 1099 bytes, against 3 +
	// 64 + 1024 + 32 = 1123.
	size_t size = strlen(op) + NVRAM_NAME_LEN + NVRAM_VALUE_LEN + 32;

	// A full log keeps its oldest lines and drops new ones until it is cleared; the request itself
	// is not affected.
	if (nvram_log_count >= NVRAM_LOG_MAX)
		return;
	line = kzalloc(sizeof(*line) + size, GFP_KERNEL);
	if (!line)
		return;
	if (!strcmp(op, "set"))
		snprintf(line->text, size, "set %s=%s", rec->name, rec->value);
	else
		snprintf(line->text, size, "%s %s", op, rec->name);
	// err is already negative, so -2 appends " -> -2".
	if (err)
		snprintf(line->text + strlen(line->text),
			 size - strlen(line->text), " -> %d", err);
	list_add_tail(&line->node, &nvram_log);
	nvram_log_count++;
}

/* Replaces the store with the "name=value" lines of buf (NUL-terminated). */
static int vars_load(char *buf)
{
	char *line, *eq;
	int err = 0;

	// The old store is gone before the first line is parsed, so bad input does not bring it back.
	vars_clear();
	// strsep cuts buf in place and yields an empty piece after a final line feed, which the next
	// test skips.
	while ((line = strsep(&buf, "\n")) != NULL) {
		if (!*line)
			continue;
		eq = strchr(line, '=');
		// Splits at the first '=': "a=b=c" gives name "a" and value "b=c". Names may have 1 to 63
		// characters and values 0 to 1023, leaving room for the NUL.
		if (!eq || eq == line || eq - line >= NVRAM_NAME_LEN ||
		    strlen(eq + 1) >= NVRAM_VALUE_LEN) {
			// Only this line is skipped; the others still load, and the caller hears of it through
			// err.
			err = -EINVAL;
			continue;
		}
		*eq = '\0';
		// When a name occurs twice, the later line wins.
		if (var_set(line, eq + 1))
			err = -ENOSPC;
	}
	return err;
}

/* ---- /dev/hal_nvram ---- */

static bool terminated(const char *field, size_t size)
{
	return memchr(field, '\0', size) != NULL;
}

static long nvram_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	void __user *uarg = (void __user *)arg;
	struct nvram_record *rec;
	struct nvram_var *var;
	long err = 0;

	// Unknown requests, like those that fail before the lock is taken, leave no line in the log.
	if (cmd != NVRAM_IOC_GET && cmd != NVRAM_IOC_SET)
		return -ENOTTY;
	rec = kmalloc(sizeof(*rec), GFP_KERNEL);
	if (!rec)
		return -ENOMEM;
	if (copy_from_user(rec, uarg, sizeof(*rec))) {
		kfree(rec);
		return -EFAULT;
	}

	mutex_lock(&board_lock);
	if (!terminated(rec->name, sizeof(rec->name)) || !rec->name[0]) {
		rec->name[sizeof(rec->name) - 1] = '\0';
		err = -EINVAL;
	} else if (cmd == NVRAM_IOC_GET) {
		var = var_find(rec->name);
		if (!var) {
			err = -ENOENT;
		} else {
			// The whole record is copied back, so this clears what the caller had sent beyond the
			// end of the new value.
			memset(rec->value, 0, sizeof(rec->value));
			strscpy(rec->value, var->value, sizeof(rec->value));
			if (copy_to_user(uarg, rec, sizeof(*rec)))
				err = -EFAULT;
		}
	} else if (!terminated(rec->value, sizeof(rec->value))) {
		// Forces an end so that log_request can print the value as a string.
		rec->value[sizeof(rec->value) - 1] = '\0';
		err = -EINVAL;
	} else {
		err = var_set(rec->name, rec->value);
	}
	// Logged under the same hold of the lock as the request, so the log's order is the order in
	// which requests took effect.
	log_request(cmd == NVRAM_IOC_GET ? "get" : "set", rec, err);
	mutex_unlock(&board_lock);

	kfree(rec);
	return err;
}

static const struct file_operations nvram_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = nvram_ioctl,
	.compat_ioctl = nvram_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice nvram_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "hal_nvram",
	.fops = &nvram_fops,
	.mode = 0666,
};

/* ---- read side of every entry ---- */

enum entry_kind {
	ENTRY_BOARD_TYPE,
	ENTRY_UBOOT_REV,
	ENTRY_IDENTITY,
	ENTRY_NVRAM_ENV,
	ENTRY_NVRAM_LOG,
	ENTRY_RESETS,
};

static int entry_show(struct seq_file *m, void *unused)
{
	// The kind travels as a pointer-sized number from proc_create_data through single_open to
	// here.
	enum entry_kind kind = (uintptr_t)m->private;
	struct nvram_var *var;
	struct log_line *line;
	unsigned int i;

	// Held for the whole output, so a reader never sees a half-replaced store. seq_file may call
	// this function again with a larger buffer, so it must not change state.
	mutex_lock(&board_lock);
	switch (kind) {
	case ENTRY_BOARD_TYPE:
		// Before any text is set the length is 0, and the reader gets just the line feed.
		seq_write(m, board_type.data, board_type.len);
		seq_putc(m, '\n');
		break;
	case ENTRY_UBOOT_REV:
		seq_write(m, uboot_rev.data, uboot_rev.len);
		seq_putc(m, '\n');
		break;
	case ENTRY_IDENTITY:
		seq_write(m, identity.data, identity.len);
		break;
	case ENTRY_NVRAM_ENV:
		list_for_each_entry(var, &nvram_vars, node)
			seq_printf(m, "%s=%s\n", var->name, var->value);
		break;
	case ENTRY_NVRAM_LOG:
		list_for_each_entry(line, &nvram_log, node)
			seq_printf(m, "%s\n", line->text);
		break;
	case ENTRY_RESETS:
		for (i = 0; i < reset_count; i++)
			seq_printf(m, "%llu\n", resets[i]);
		break;
	}
	mutex_unlock(&board_lock);
	return 0;
}

/* ---- write side: collected per open file, applied on close ---- */

struct pending_write {
	enum entry_kind kind;
	char *buf;
	size_t len;
	size_t max;
	// Once set, entry_release drops everything this open file has collected.
	bool overflow;
};

// 0 marks the entries whose writes act at once; entry_open then allocates no buffer.
static size_t entry_max(enum entry_kind kind)
{
	switch (kind) {
	case ENTRY_BOARD_TYPE:
	case ENTRY_UBOOT_REV:
		return FACT_MAX;
	case ENTRY_IDENTITY:
	case ENTRY_NVRAM_ENV:
		return TEXT_MAX;
	default:
		return 0;
	}
}

static int entry_open(struct inode *inode, struct file *file)
{
	enum entry_kind kind = (uintptr_t)pde_data(inode);
	struct pending_write *pw;

	// private_data holds a seq_file for readers but a pending_write for writers, so one open file
	// cannot serve both.
	if ((file->f_mode & FMODE_READ) && (file->f_mode & FMODE_WRITE))
		return -EINVAL;
	if (file->f_mode & FMODE_READ)
		return single_open(file, entry_show, (void *)(uintptr_t)kind);

	pw = kzalloc(sizeof(*pw), GFP_KERNEL);
	if (!pw)
		return -ENOMEM;
	pw->kind = kind;
	pw->max = entry_max(kind);
	if (pw->max) {
		// The extra byte is for the NUL that entry_release puts after the text.
		pw->buf = kvzalloc(pw->max + 1, GFP_KERNEL);
		if (!pw->buf) {
			kfree(pw);
			return -ENOMEM;
		}
	}
	file->private_data = pw;
	return 0;
}

static ssize_t entry_write(struct file *file, const char __user *ubuf,
			   size_t count, loff_t *ppos)
{
	struct pending_write *pw = file->private_data;

	if (!pw)
		return -EBADF;
	switch (pw->kind) {
	case ENTRY_NVRAM_LOG:
		// The written bytes are never looked at, and clearing does not wait for close.
		mutex_lock(&board_lock);
		log_clear();
		mutex_unlock(&board_lock);
		return count;
	case ENTRY_RESETS:
		mutex_lock(&board_lock);
		reset_count = 0;
		mutex_unlock(&board_lock);
		return count;
	default:
		break;
	}
	// Comparing with the room left avoids an overflow of len + count. With max 4096 and len 4000,
	// a write of 100 exceeds the 96 left and fails.
	if (count > pw->max - pw->len) {
		pw->overflow = true;
		return -EFBIG;
	}
	if (copy_from_user(pw->buf + pw->len, ubuf, count))
		return -EFAULT;
	// The file position is ignored: each write appends to the ones before it.
	pw->len += count;
	return count;
}

static void text_replace(struct text *t, const char *buf, size_t len)
{
	char *copy;

	// "ABC\n" is stored as "ABC", since entry_show adds the line feed again; only one is dropped.
	if (t->strip_lf && len && buf[len - 1] == '\n')
		len--;
	// Copy first and free later, so a failed allocation keeps the old text.
	copy = kmemdup_nul(buf, len, GFP_KERNEL);
	if (!copy)
		return;
	kfree(t->data);
	t->data = copy;
	t->len = len;
}

static int entry_release(struct inode *inode, struct file *file)
{
	struct pending_write *pw;
	int err = 0;

	// Must use the same test as entry_open, because it decides what private_data points to.
	if (file->f_mode & FMODE_READ)
		return single_release(inode, file);

	pw = file->private_data;
	// Opening for writing and closing without a write also gets here, with len 0, and so empties
	// the text or the store.
	if (pw->buf && !pw->overflow) {
		pw->buf[pw->len] = '\0';
		mutex_lock(&board_lock);
		switch (pw->kind) {
		case ENTRY_BOARD_TYPE:
			text_replace(&board_type, pw->buf, pw->len);
			break;
		case ENTRY_UBOOT_REV:
			text_replace(&uboot_rev, pw->buf, pw->len);
			break;
		case ENTRY_IDENTITY:
			text_replace(&identity, pw->buf, pw->len);
			break;
		case ENTRY_NVRAM_ENV:
			// The result reaches only the kernel log; close itself still reports success.
			err = vars_load(pw->buf);
			if (err)
				pr_warn("boardsim: nvram_env: malformed or too many lines ignored\n");
			break;
		default:
			break;
		}
		mutex_unlock(&board_lock);
	}
	kvfree(pw->buf);
	kfree(pw);
	return 0;
}

static const struct proc_ops entry_ops = {
	.proc_open = entry_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_write = entry_write,
	.proc_release = entry_release,
};

/* ---- /proc/rmc/test ---- */

static ssize_t reset_write(struct file *file, const char __user *ubuf,
			   size_t count, loff_t *ppos)
{
	char first;

	if (!count)
		return 0;
	// Only the first byte counts, but the full count is returned so that the caller does not send
	// the rest again.
	if (get_user(first, ubuf))
		return -EFAULT;
	if (first == 'r') {
		mutex_lock(&board_lock);
		// After 1024 resets further ones are not recorded until the list is cleared; the kernel
		// message still appears.
		if (reset_count < RESETS_MAX)
			resets[reset_count++] = ktime_get_ns();
		mutex_unlock(&board_lock);
		pr_info("boardsim: board reset requested\n");
	}
	return count;
}

static const struct proc_ops reset_ops = {
	.proc_write = reset_write,
	.proc_lseek = noop_llseek,
};

/* ---- module life ---- */

static struct proc_dir_entry *fact_entries[3], *rmc_dir, *ctl_dir;

// Also serves a half-finished init: proc_remove ignores NULL, and removing a directory takes the
// entries inside it along.
static void remove_entries(void)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(fact_entries); i++)
		proc_remove(fact_entries[i]);
	proc_remove(rmc_dir);
	proc_remove(ctl_dir);
}

static int __init boardsim_init(void)
{
	// The first three rows must stay first: they also become the read-only files directly under
	// /proc, by index into fact_entries.
	static const struct {
		const char *name;
		enum entry_kind kind;
	} controls[] = {
		{ "board_type", ENTRY_BOARD_TYPE },
		{ "uboot_rev", ENTRY_UBOOT_REV },
		{ "nvram", ENTRY_IDENTITY },
		{ "nvram_env", ENTRY_NVRAM_ENV },
		{ "nvram_log", ENTRY_NVRAM_LOG },
		{ "resets", ENTRY_RESETS },
	};
	unsigned int i;
	int err;

	for (i = 0; i < ARRAY_SIZE(fact_entries); i++) {
		fact_entries[i] = proc_create_data(controls[i].name, 0444, NULL,
						   &entry_ops,
						   (void *)(uintptr_t)controls[i].kind);
		if (!fact_entries[i])
			goto fail;
	}
	rmc_dir = proc_mkdir("rmc", NULL);
	// The pointer to "test" need not be kept, as it goes away with rmc_dir.
	if (!rmc_dir || !proc_create("test", 0200, rmc_dir, &reset_ops))
		goto fail;
	ctl_dir = proc_mkdir_mode("boardsim", 0700, NULL);
	if (!ctl_dir)
		goto fail;
	for (i = 0; i < ARRAY_SIZE(controls); i++)
		if (!proc_create_data(controls[i].name, 0600, ctl_dir, &entry_ops,
				      (void *)(uintptr_t)controls[i].kind))
			goto fail;

	// Comes last, so a failure here has only the proc entries to undo.
	err = misc_register(&nvram_dev);
	if (err) {
		remove_entries();
		return err;
	}
	return 0;

fail:
	remove_entries();
	return -ENOMEM;
}

static void __exit boardsim_exit(void)
{
	// The device and the entries go before the data, so no request can still reach the lists, and
	// the freeing below needs no lock.
	misc_deregister(&nvram_dev);
	remove_entries();
	vars_clear();
	log_clear();
	kfree(board_type.data);
	kfree(uboot_rev.data);
	kfree(identity.data);
}

module_init(boardsim_init);
module_exit(boardsim_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Simulated recorder board: board facts, reset hook and nvram driver");
