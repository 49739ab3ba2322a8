set terminal pngcairo size 960,540 enhanced font "sans,11" background "white"
set output 'chart.png'
set title 'QList<int>: time of one repetition relative to Qt 6 x86-64 (fast-3; whiskers: 95 % interval)' noenhanced
set ylabel "time relative to the reference"
set xrange [-0.5:2.5]
set yrange [0.9869:1.0342]
set arrow from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 1.5 front
set grid ytics
set key below horizontal maxcols 4
set style data histograms
set style histogram errorbars gap 2 lw 1.5
set style fill solid 0.8 border -1
set boxwidth 0.9
set errorbars 1.5
plot 'compare.dat' using 2:3:4:xtic(1) title 'Qt 6 x86-64' noenhanced lc rgb '#1f77b4' fs solid 0.8 border -1, \
     'compare.dat' using 5:6:7 title 'Qt 5 x86-64' noenhanced lc rgb '#ff7f0e' fs solid 0.8 border -1, \
     'compare.dat' using 8:9:10 title 'Qt 6 x86-64 (copy)' noenhanced lc rgb '#2ca02c' fs solid 0.8 border -1
