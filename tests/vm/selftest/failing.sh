# A guest with one case that passes and one that fails.
table <<'CASES'
passes | 0 | ^yes$ | echo yes
fails  | 0 | ^no$  | echo yes
CASES
