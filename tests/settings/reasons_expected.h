/*
 * Each constant in namespace want holds the exact reason text that a refused settings call is
 * expected to leave in cfg_error. Tests compare std::string(cfg_error) with them byte for byte, so
 * wording, spacing and full-width punctuation must match the product exactly. Because they are
 * inline variables, every test file that includes the header shares one definition of each. The
 * prefs check expects PrefsMissing, and the source table expects most of the source and
 * share-address reasons.
 */
#pragma once
// Expected reason texts, written out apart from the product header so that a
// wrong constant picked in the product code is caught.
#include <string>

namespace want {

inline const std::string SmbHost = "请输入有效的 SMB 主机名。";
inline const std::string SmbServer = "请输入 NAS 的 IPv4 地址或主机名。";
inline const std::string NfsServer = "请输入 NAS 的 IPv4 地址。";
inline const std::string LibraryScope = "媒体库范围无效。";
inline const std::string SharePath =
    "共享路径格式有误，请检查 NAS 上的共享名或导出路径，以及共享内的文件夹。";
inline const std::string SmbVersion = "本版仅支持 SMB1。NAS 仅提供 SMB2／3 时，请改用 NFS。";
inline const std::string Guest = "请选择 SMB 访客或账号登录。";
inline const std::string NativeLogin = "请重新选择是否让 OPPO 自动登录这个共享。";
inline const std::string SmbUser = "请输入 SMB 账号。";
inline const std::string NativeGuest =
    "SMB 自动登录需要账号。使用访客登录时，请先在 OPPO 的「网络」里打开这个共享。";
inline const std::string NativeTooLong =
    "登录信息太长，OPPO 无法自动登录。请关闭自动登录，或改用较短的共享账号。";
inline const std::string SourceInvalid = "源路径无效或过长。";
inline const std::string UncParts = "Windows 共享路径要同时写上服务器名和共享名。";
inline const std::string SourceServer = "请检查服务器地址，地址里不要带账号或密码。";
inline const std::string UrlParts = "共享地址要同时写上服务器和目录。";
inline const std::string UrlQuery = "请去掉共享地址里从 ? 或 # 开始的部分。";
inline const std::string SourceForm =
    "请填写影片的完整路径。可以用 Linux 路径、Windows 路径或 NFS、SMB "
    "共享地址。账号和密码要单独填写。";
inline const std::string Percent = "共享地址里的 % 编码不完整或有误，请核对原地址。";
inline const std::string SourcePath = "请填写共享文件夹内的路径。";
inline const std::string PrefsMissing = "界面配置缺少语言或动画选项。";
// The prefs tests store 6 in library_columns and expect 7 when the member is left out.
inline const std::string Columns = "媒体库每排海报数必须为 6 或 7。";
inline const std::string Rounded = "请重新选择是否使用圆角。";
inline const std::string SmallCorners = "按钮圆角选项无效。";
inline const std::string Highlight = "按钮高亮选项无效。";
inline const std::string LogoPosition = "详情页 Logo 位置必须是左侧或右侧。";
inline const std::string Background = "背景必须是 OPPO 蓝色或黑色。";
inline const std::string Language = "界面语言不支持。";
inline const std::string Motion = "动画选项无效。";
// PinsTwice, PinsTooMany, PinEntry and PinDuplicate are separate texts, so a test that expects one
// of them fails if the product reports another.
inline const std::string PinsTwice = "媒体库 PIN 设置重复或无效。";
inline const std::string PinsTooMany = "媒体库 PIN 设置过多或无效。";
inline const std::string PinEntry = "无法读取已保存的媒体库 PIN。";
inline const std::string PinDuplicate = "媒体库 PIN 设置重复。";

}  // namespace want
