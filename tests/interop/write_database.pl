#!/usr/bin/perl
# Writes a schedule database with Palm::PDB, an implementation of the PDB
# container that owes nothing to velotab: the header, the record index, the
# two bytes of padding that Palm::PDB puts after the index, the app-info and
# sort-info blocks and the records are all laid out by it.
#
#   write_database.pl LIST OUT
#
# LIST has one line per record, "FILE ATTRIBUTES ID": a file holding the
# record's bytes, its attribute byte and its unique ID, both in decimal.
# Lines "appinfo FILE" and "sortinfo FILE" name the two blocks.
use strict;
use warnings;
use Palm::PDB;
use Palm::Raw;

my ($list, $out) = @ARGV;
die "usage: write_database.pl LIST OUT\n" unless defined $out;

sub slurp {
	my ($path) = @_;
	open(my $in, '<:raw', $path) or die "cannot read $path: $!\n";
	local $/;
	my $bytes = <$in>;
	close $in;
	return defined $bytes ? $bytes : '';
}

my $pdb = Palm::Raw->new();
$pdb->{name} = 'TripsDB';
$pdb->{type} = 'data';
$pdb->{creator} = 'Rdor';
$pdb->{attributes}{Backup} = 1;
$pdb->{records} = [];

open(my $entries, '<', $list) or die "cannot read $list: $!\n";
while (my $line = <$entries>) {
	chomp $line;
	next if $line eq '';
	my @fields = split / /, $line;
	if ($fields[0] eq 'appinfo') {
		$pdb->{appinfo} = slurp($fields[1]);
		next;
	}
	if ($fields[0] eq 'sortinfo') {
		$pdb->{sort} = slurp($fields[1]);
		next;
	}
	my ($file, $attributes, $id) = @fields;
	my $record = $pdb->append_Record();
	$record->{data} = slurp($file);
	$record->{id} = $id;
	# Palm::PDB builds the attribute byte from these names and the category.
	$record->{attributes} = {};
	$record->{attributes}{Delete} = 1 if $attributes & 0x80;
	$record->{attributes}{Dirty} = 1 if $attributes & 0x40;
	$record->{attributes}{Busy} = 1 if $attributes & 0x20;
	$record->{attributes}{Secret} = 1 if $attributes & 0x10;
	$record->{category} = $attributes & 0x0f;
}
close $entries;

# Set last: appending a record stamps the modification date and moves the
# seed.  Palm::PDB keeps dates as seconds since 1970 and adds the 1904 offset.
$pdb->{version} = 3;
$pdb->{ctime} = 1700000000;
$pdb->{mtime} = 1700003600;
$pdb->{baktime} = 1690000000;
$pdb->{modnum} = 77;
$pdb->{uniqueIDseed} = 4242;

$pdb->Write($out) or die "cannot write $out\n";
