#!/usr/bin/perl
# Writes the bytes of a seed kept as annotated hex: IN OUT. Tokens are pairs of hex digits,
# or "HH*N" for the byte HH N times; "#" starts a comment that runs to the end of the line.
use strict;
use warnings;

my ($in, $out) = @ARGV;
open(my $source, '<', $in) or die "$in: $!\n";
my $bytes = '';
while (my $line = <$source>) {
  $line =~ s/#.*//;
  for my $token (split ' ', $line) {
    if ($token =~ /^([0-9a-fA-F]{2})\*(\d+)$/) {
      $bytes .= chr(hex $1) x $2;
    } elsif ($token =~ /^(?:[0-9a-fA-F]{2})+$/) {
      $bytes .= pack('H*', $token);
    } else {
      die "$in:$.: not a hex byte: $token\n";
    }
  }
}
open(my $sink, '>:raw', $out) or die "$out: $!\n";
print $sink $bytes;
close($sink) or die "$out: $!\n";
