# The Claude Code set-up terminal: installs Claude Code with the official install script (asking
# for an HTTP proxy when the download fails), saves a proxy that worked as the machine's network
# proxy, and then hands the terminal to Claude Code for the login.
# $1: the address of the official install script (https only).
install_url=$1
PATH="$HOME/.local/bin:$PATH"
export PATH

say() { printf '%s\n%s\n' "$1" "$2"; }

# Shows a proxy without user and password: everything between "//" and the last "@" is hidden.
mask() {
  case $1 in
  *//*@*)
    rest=${1#*//}
    printf '%s//•••@%s' "${1%%//*}" "${rest##*@}" ;;
  *) printf '%s' "$1" ;;
  esac
}

# Downloads the install script whole into a private file and runs it only after a complete
# download: a download cut short never runs half a script.
install_claude() {
  case $install_url in
  https://*) ;;
  *)
    say "安装脚本的地址必须是 https://：$install_url" "The install script address must be https://: $install_url"
    return 1 ;;
  esac
  script=$(mktemp "${TMPDIR:-/tmp}/claude-install.XXXXXXXX") || return 1
  if curl --proto '=https' --tlsv1.2 -fsSL --connect-timeout 15 -o "$script" "$install_url"; then
    bash "$script"
    status=$?
  else
    status=1
  fi
  rm -f "$script"
  return $status
}

typed=
proxy=${HTTPS_PROXY:-$https_proxy}
if [ -n "$proxy" ]; then
  say "使用网络代理：$(mask "$proxy")" "Using the network proxy: $(mask "$proxy")"
fi

while ! command -v claude >/dev/null 2>&1; do
  say "正在用 Anthropic 官方安装脚本安装 Claude Code……" "Installing Claude Code with Anthropic's official install script..."
  install_claude
  if command -v claude >/dev/null 2>&1; then break; fi
  say "安装没有成功：这台服务器多半连不上 Anthropic 的网站。" "The install failed: this server most likely cannot reach Anthropic's site."
  say "请输入 HTTP 代理地址，例如 127.0.0.1:7890 或 http://127.0.0.1:7890；直接回车重试，输入 q 放弃。能让安装成功的代理会保存为本机的网络代理。" \
    "Enter an HTTP proxy, e.g. 127.0.0.1:7890 or http://127.0.0.1:7890; Enter alone tries again, q gives up. A proxy that makes the install work is saved as this machine's network proxy."
  while :; do
    # The answer may hold a password: echo goes off before the prompt shows, so nothing typed
    # from then on reaches the screen (nor what the terminal keeps of it).
    stty -echo 2>/dev/null
    printf '> '
    if IFS= read -r answer; then got=1; else got=0; fi
    stty echo 2>/dev/null
    printf '\n'
    if [ "$got" = 0 ]; then exit 3; fi
    case $answer in
    q | Q) exit 3 ;;
    '') break ;;
    esac
    # Clear the prompt line.
    printf '\033[1A\r\033[J'
    case $answer in
    *://*)
      scheme=$(printf '%s' "${answer%%://*}" | tr '[:upper:]' '[:lower:]')
      case $scheme in
      socks*)
        say "Claude Code 不支持 SOCKS 代理，请输入 http:// 开头的地址。" "Claude Code does not support SOCKS proxies; please enter an http:// address."
        continue ;;
      esac ;;
    *) answer="http://$answer" ;;
    esac
    typed=$answer
    http_proxy=$typed https_proxy=$typed HTTP_PROXY=$typed HTTPS_PROXY=$typed ALL_PROXY=$typed all_proxy=$typed
    export http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
    say "已设置代理：$(mask "$typed")" "Proxy set: $(mask "$typed")"
    break
  done
done

if [ -n "$typed" ] && [ -n "$DOVREL_SETUP_KEY" ]; then
  # JSON text of the body, then the same escaped once more for curl's configuration. The key and
  # the password go to curl on its standard input, never on its command line.
  body=$(printf '%s' "$typed" | sed 's/[\\"]/\\&/g')
  body="{\"proxy\":\"$body\"}"
  conf_body=$(printf '%s' "$body" | sed 's/[\\"]/\\&/g')
  reply=$(printf 'url = "%s/dovrel/api/setup/claude/proxy"\nrequest = "PUT"\nheader = "X-Dovrel-Setup-Key: %s"\nheader = "Content-Type: application/json"\ndata-binary = "%s"\n' \
    "$DOVRELD_URL" "$DOVREL_SETUP_KEY" "$conf_body" |
    curl -sS --noproxy '*' --connect-timeout 5 -w '\n%{http_code}' -K - 2>&1)
  case $reply in
  *200)
    say "代理已保存为本机的网络代理，之后的会话都会使用它（可在设置的“网络代理”中修改）。" \
      "The proxy is saved as this machine's network proxy; later sessions use it (change it in the settings under network proxy)." ;;
  *)
    reason=$(printf '%s' "$reply" | sed -n 's/.*"message":"\([^"]*\)".*/\1/p' | head -n 1)
    say "代理没能保存${reason:+：$reason}。在设置里设好之前，之后的会话不会使用它。" \
      "The proxy could not be saved${reason:+: $reason}. Later sessions will not use it until it is set in the settings." ;;
  esac
elif [ -z "$typed" ] && [ -n "${HTTPS_PROXY:-${https_proxy:-${HTTP_PROXY:-$http_proxy}}}" ]; then
  say "这是本机的网络代理，之后的会话也会使用它。" "This is this machine's network proxy; later sessions use it too."
fi

unset DOVREL_SETUP_KEY
say "请在下面登录 Claude Code；它问是否信任这个文件夹时，请回答 yes。" \
  "Please log in to Claude Code below; when it asks whether to trust this folder, answer yes."
exec claude
