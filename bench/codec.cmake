loomview_bench(codec_bench loomview_codec zstd::libzstd_shared)
