# Child R processes of the interrupt tests report through files.

# Waits until `file` exists, at most `timeout` seconds; whether it does.
wait_for_file <- function(file, timeout) {
  deadline <- Sys.time() + timeout
  while (!file.exists(file) && Sys.time() < deadline) Sys.sleep(0.02)
  file.exists(file)
}
