# A guest whose console breaks the harness's rules: a case that never ends.
echo "@@vm begin half-a-case"
echo "@@vm done 1"
