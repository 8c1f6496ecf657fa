/*
 * Declares the one refusal helper that settings checks call and the fixed user-facing reasons it
 * records. cfg_refuse stores the text in cfg_error, passes it to why_settings_reason and returns
 * 0, so a check records why it failed and fails in one statement. Each constant is named for the
 * check that uses it, and some cover more than one cause.
 */
#pragma once
// The reasons shown to the user when stored settings are refused. They are
// fixed texts that the application displays as they are.
#include "base/error.h"
#include "base/why.h"

// Records reason for the user, and for the explanation of the refusal, and
// rejects.
inline int cfg_refuse(const char* reason) {
  // Any earlier reason is overwritten, so the last cfg_refuse call on a failing path decides what
  // the user sees.
  cfg_error = reason;
  why_settings_reason(reason);
  // 0 is the failure value of every settings check, which lets callers write return
  // cfg_refuse(reason).
  return 0;
}

inline constexpr const char kReasonSmbHost[] = "请输入有效的 SMB 主机名。";
inline constexpr const char kReasonSmbServer[] = "请输入 NAS 的 IPv4 地址或主机名。";
inline constexpr const char kReasonNfsServer[] = "请输入 NAS 的 IPv4 地址。";
inline constexpr const char kReasonLibraryScope[] = "媒体库范围无效。";
inline constexpr const char kReasonSharePath[] =
    "共享路径格式有误，请检查 NAS 上的共享名或导出路径，以及共享内的文件夹。";
inline constexpr const char kReasonSmbVersion[] =
    "本版仅支持 SMB1。NAS 仅提供 SMB2／3 时，请改用 NFS。";
inline constexpr const char kReasonGuest[] = "请选择 SMB 访客或账号登录。";
inline constexpr const char kReasonNativeLogin[] = "请重新选择是否让 OPPO 自动登录这个共享。";
inline constexpr const char kReasonSmbUser[] = "请输入 SMB 账号。";
inline constexpr const char kReasonNativeGuest[] =
    "SMB 自动登录需要账号。使用访客登录时，请先在 OPPO 的「网络」里打开这个共享。";
inline constexpr const char kReasonNativeTooLong[] =
    "登录信息太长，OPPO 无法自动登录。请关闭自动登录，或改用较短的共享账号。";
inline constexpr const char kReasonSourceInvalid[] = "源路径无效或过长。";
inline constexpr const char kReasonUncParts[] = "Windows 共享路径要同时写上服务器名和共享名。";
inline constexpr const char kReasonSourceServer[] = "请检查服务器地址，地址里不要带账号或密码。";
inline constexpr const char kReasonUrlParts[] = "共享地址要同时写上服务器和目录。";
inline constexpr const char kReasonUrlQuery[] = "请去掉共享地址里从 ? 或 # 开始的部分。";
inline constexpr const char kReasonSourceForm[] =
    "请填写影片的完整路径。可以用 Linux 路径、Windows 路径或 NFS、SMB "
    "共享地址。账号和密码要单独填写。";
inline constexpr const char kReasonPercent[] = "共享地址里的 % 编码不完整或有误，请核对原地址。";
inline constexpr const char kReasonSourcePath[] = "请填写共享文件夹内的路径。";
inline constexpr const char kReasonPrefsMissing[] = "界面配置缺少语言或动画选项。";
inline constexpr const char kReasonColumns[] = "媒体库每排海报数必须为 6 或 7。";
// Used both when rounded_corners appears more than once and when its value is not a boolean.
inline constexpr const char kReasonRounded[] = "请重新选择是否使用圆角。";
inline constexpr const char kReasonSmallCorners[] = "按钮圆角选项无效。";
inline constexpr const char kReasonHighlight[] = "按钮高亮选项无效。";
inline constexpr const char kReasonLogoPosition[] = "详情页 Logo 位置必须是左侧或右侧。";
inline constexpr const char kReasonBackground[] = "背景必须是 OPPO 蓝色或黑色。";
inline constexpr const char kReasonLanguage[] = "界面语言不支持。";
inline constexpr const char kReasonMotion[] = "动画选项无效。";
inline constexpr const char kReasonPinsTwice[] = "媒体库 PIN 设置重复或无效。";
// cfg_pins_read also uses this when library_pins is not an array.
inline constexpr const char kReasonPinsTooMany[] = "媒体库 PIN 设置过多或无效。";
inline constexpr const char kReasonPinEntry[] = "无法读取已保存的媒体库 PIN。";
// Used when two PIN entries share a library_id; a repeated library_pins member gets
// kReasonPinsTwice instead.
inline constexpr const char kReasonPinDuplicate[] = "媒体库 PIN 设置重复。";
