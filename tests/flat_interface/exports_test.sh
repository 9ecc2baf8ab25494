#!/bin/sh
# The shared library must export the quorvex_* functions and nothing else.
set -eu
library=$1
symbols=$(nm -D --defined-only "$library" | awk '$2 ~ /^[A-Za-z]$/ { print $3 }')
status=0
for name in $symbols; do
  case "$name" in
    quorvex_*) ;;
    *) echo "unexpected export: $name"; status=1 ;;
  esac
done
for wanted in quorvex_version quorvex_distance quorvex_cast quorvex_exact_search quorvex_init quorvex_free quorvex_add quorvex_add_batch quorvex_add_batch_stoppable quorvex_add_batch_read quorvex_search quorvex_filtered_search quorvex_search_radius quorvex_search_with_options quorvex_search_batch_with_options quorvex_search_radius_with_options quorvex_compact quorvex_compact_stoppable quorvex_keys quorvex_kernels quorvex_change_kernels quorvex_metric_code quorvex_save_to_new_buffer quorvex_free_buffer quorvex_describe quorvex_metric_name quorvex_change_metric_with_state quorvex_remove_batch quorvex_rename_batch quorvex_exact_search_radius quorvex_exact_search_stored quorvex_exact_search_radius_stored; do
  echo "$symbols" | grep -qx "$wanted" || { echo "missing export: $wanted"; status=1; }
done
exit $status
