# gnuplot -e "series='shaped_link_series.csv'; out='shaped_link.png'; ymax=800" shaped_link.gp
# (rates above ymax kbit/s are cut off: the burst after the lift would flatten the rest)
set datafile separator ','
set terminal pngcairo size 1200,700 noenhanced
set output out
set title 'zorva broadcast, 1280x720 at 30 fps, through a loopback shaped with tc'
set xlabel 'seconds'
set ylabel 'kbit/s'
set y2label 'frames / seconds of ping'
set ytics nomirror
set yrange [0:ymax]
set y2tics
set key outside bottom center horizontal
set grid
plot series using 1:($2 > 0 ? $2 : 1/0) with steps lw 2 lc rgb '#999999' title 'link limit', \
     series using 1:3 with lines lw 2 lc rgb '#1f77b4' title 'link rate (1 s)', \
     series using 1:4 with steps lw 2 lc rgb '#d62728' title 'encoder target', \
     series using 1:5 with lines lc rgb '#2ca02c' title 'encoded video (1 s)', \
     series using 1:8 axes x1y2 with steps lc rgb '#9467bd' title 'send queue (frames, right)', \
     series using 1:($10/1000) axes x1y2 with lines dt 2 lc rgb '#ff7f0e' title 'ping (s, right)'
