/* The box's UBI control: the three ioctls the player's boot partition needs
 * and that the box's busybox has no applet for.
 *
 *   ubictl attach MTD        attach /dev/mtdMTD as ubi0 (scans the flash; an
 *                            empty one is formatted)
 *   ubictl detach            detach ubi0 (what a power loss does to the
 *                            in-memory state: the next attach sees only what
 *                            reached the flash)
 *   ubictl mkvol NAME [LEBS] create the dynamic volume NAME of LEBS
 *                            eraseblocks (default: all of ubi0's free space)
 *   ubictl freeze VOLDEV     the flash takes no more writes from now on: with
 *                            UBI's power-cut emulation armed to cut at the
 *                            second header write (tst_emulate_power_cut_min
 *                            and _max 1, tst_emulate_power_cut 2), maps two
 *                            eraseblocks of the spare volume VOLDEV, and UBI
 *                            turns read-only as it does at an emulated cut
 *
 * Built statically for armhf by scripts/box.sh; exit status 0 or 1 with the
 * failing call and errno on standard error. */
#include <errno.h>
#include <fcntl.h>
#include <mtd/ubi-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int fail(const char* what) {
  fprintf(stderr, "ubictl: %s: %s\n", what, strerror(errno));
  return 1;
}

static int ctrl_ioctl(unsigned long req, void* arg, const char* what) {
  int fd = open("/dev/ubi_ctrl", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("/dev/ubi_ctrl");
  int rc = ioctl(fd, req, arg);
  int err = errno;
  close(fd);
  errno = err;
  return rc == 0 ? 0 : fail(what);
}

static long read_number(const char* path) {
  FILE* f = fopen(path, "re");
  if (f == NULL) return -1;
  long v = -1;
  if (fscanf(f, "%ld", &v) != 1) v = -1;
  fclose(f);
  return v;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "attach") == 0) {
    struct ubi_attach_req req;
    memset(&req, 0, sizeof req);
    req.ubi_num = 0;
    req.mtd_num = atoi(argv[2]);
    req.vid_hdr_offset = 0;
    return ctrl_ioctl(UBI_IOCATT, &req, "UBI_IOCATT");
  }
  if (argc == 2 && strcmp(argv[1], "detach") == 0) {
    int32_t num = 0;
    return ctrl_ioctl(UBI_IOCDET, &num, "UBI_IOCDET");
  }
  if (argc == 3 && strcmp(argv[1], "freeze") == 0) {
    int fd = open(argv[2], O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(argv[2]);
    for (int32_t lnum = 0; lnum < 2; ++lnum) (void)ioctl(fd, UBI_IOCEBUNMAP, &lnum);
    struct ubi_map_req map;
    memset(&map, 0, sizeof map);
    map.dtype = 3; /* UBI_UNKNOWN */
    map.lnum = 0;
    if (ioctl(fd, UBI_IOCEBMAP, &map) != 0) return fail("UBI_IOCEBMAP 0");
    map.lnum = 1;
    /* The second header write is the cut: it fails, read-only from here. */
    if (ioctl(fd, UBI_IOCEBMAP, &map) == 0) {
      fprintf(stderr, "ubictl: the second map went through: the cut is not armed\n");
      return 1;
    }
    close(fd);
    return 0;
  }
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "mkvol") == 0) {
    long lebs = argc == 4 ? atol(argv[3]) : read_number("/sys/class/ubi/ubi0/avail_eraseblocks");
    long leb_size = read_number("/sys/class/ubi/ubi0/eraseblock_size");
    if (lebs <= 0 || leb_size <= 0) {
      fprintf(stderr, "ubictl: ubi0 has no free eraseblocks or no size\n");
      return 1;
    }
    struct ubi_mkvol_req req;
    memset(&req, 0, sizeof req);
    req.vol_id = UBI_VOL_NUM_AUTO;
    req.alignment = 1;
    req.bytes = (int64_t)lebs * leb_size;
    req.vol_type = UBI_DYNAMIC_VOLUME;
    size_t len = strlen(argv[2]);
    if (len == 0 || len > UBI_MAX_VOLUME_NAME) {
      fprintf(stderr, "ubictl: bad volume name\n");
      return 1;
    }
    req.name_len = (int16_t)len;
    memcpy(req.name, argv[2], len);
    int fd = open("/dev/ubi0", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("/dev/ubi0");
    if (ioctl(fd, UBI_IOCMKVOL, &req) != 0) return fail("UBI_IOCMKVOL");
    close(fd);
    return 0;
  }
  fprintf(stderr, "usage: ubictl attach MTD | detach | mkvol NAME [LEBS] | freeze VOLDEV\n");
  return 2;
}
