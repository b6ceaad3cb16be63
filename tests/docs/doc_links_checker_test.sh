#!/bin/bash
# The link checker on a small tree: each kind of broken link it must report,
# and the links it must accept (headings with markup and punctuation,
# repeated headings, links in code, external links).
#   doc_links_checker_test.sh PYTHON3 CHECKER
set -u
python3=$1 checker=$2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/docs" "$tree/build"

cat >"$tree/README.md" <<'MD'
# Top

## The `vm` configuration (QEMU), Debian 13's

[ok](#the-vm-configuration-qemu-debian-13s) [ok](docs/guide.md#steps-1) [ok](docs/) [ok](https://example.invalid/x)
[anchor](#no-such-heading) [file](docs/missing.md) [out](../outside.md) [other](docs/guide.md#nope)
`[in code](docs/missing-in-code.md)`

```
[in a fence](docs/missing-in-fence.md)
```

[ref]: docs/missing-by-reference.md
MD
cat >"$tree/docs/guide.md" <<'MD'
# Guide

## Steps

## Steps

[back](../README.md#top) [image](../nothing.png)
MD
echo '[ignored](nothing.md)' >"$tree/build/ignored.md"

output=$("$python3" "$checker" "$tree")
status=$?
expected="README.md:6: (#no-such-heading): no heading #no-such-heading in README.md
README.md:6: (docs/missing.md): no such file
README.md:6: (../outside.md): leads out of the tree
README.md:6: (docs/guide.md#nope): no heading #nope in docs/guide.md
README.md:13: (docs/missing-by-reference.md): no such file
docs/guide.md:7: (../nothing.png): no such file
6 broken link(s) in the Markdown files"
if [ "$status" -ne 1 ] || [ "$output" != "$expected" ]; then
  echo "the checker's report (exit code $status):"
  echo "$output"
  echo "expected (exit code 1):"
  echo "$expected"
  exit 1
fi

# Mended, the tree passes.
sed -i '6d;13d' "$tree/README.md"
sed -i 's/ \[image\](..\/nothing.png)//' "$tree/docs/guide.md"
"$python3" "$checker" "$tree" || { echo "the mended tree does not pass"; exit 1; }
echo "the checker reports each broken link and passes the mended tree"
