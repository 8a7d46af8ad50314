# All permutations of 1..n, one per row: the exact permutation laws of small
# samples by enumeration.
all_permutations <- function(n) {
  if (n == 1) return(matrix(1L, 1, 1))
  P <- all_permutations(n - 1)
  do.call(rbind, lapply(seq_len(n), function(k) cbind(k, P + (P >= k))))
}
