/// The signed-in person as the app sees them.
class Account {
  const Account({required this.id, this.email, this.displayName});

  final String id;
  final String? email;
  final String? displayName;
}
