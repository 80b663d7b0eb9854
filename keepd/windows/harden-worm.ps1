# Makes the archive folder append-only: a Deny-Delete access rule for Everyone, inherited by every
# folder and file below it, so that no account deletes or renames an archived record, keepd's own
# included. It does not stop an account that may change the rules (the objects' owner, which is the
# account keepd runs as, and administrators) from taking the rule off first; and the system records
# that only where auditing of the folder is set up (an audit rule on it and the "Audit File System"
# policy), which this script does not do.
# The staging folder <ArchiveDir>\.staging is left out: keepd writes each object there first and
# moves it into its folder, which needs the right to delete it from there; the moved object then
# takes the archive's rules, this one included.
#   powershell -ExecutionPolicy Bypass -File harden-worm.ps1 -ArchiveDir C:\ProgramData\pellor-journal\archive
param([Parameter(Mandatory = $true)][string]$ArchiveDir)
$ErrorActionPreference = 'Stop'
if (-not (Test-Path -LiteralPath $ArchiveDir -PathType Container)) {
  Write-Error "harden-worm: no such folder: $ArchiveDir"
  exit 1
}
$everyone = New-Object System.Security.Principal.SecurityIdentifier('S-1-1-0')
$rights = [System.Security.AccessControl.FileSystemRights]'Delete, DeleteSubdirectoriesAndFiles'
$inherit = [System.Security.AccessControl.InheritanceFlags]'ContainerInherit, ObjectInherit'
$none = [System.Security.AccessControl.PropagationFlags]::None
$deny = [System.Security.AccessControl.AccessControlType]::Deny
$rule = New-Object System.Security.AccessControl.FileSystemAccessRule($everyone, $rights, $inherit, $none, $deny)

# First the staging folder: it keeps the archive's other rules as its own and no longer inherits,
# so the rule set below never reaches it (a copy left by an earlier run is taken out).
$staging = Join-Path -Path $ArchiveDir -ChildPath '.staging'
if (-not (Test-Path -LiteralPath $staging -PathType Container)) {
  New-Item -ItemType Directory -Path $staging | Out-Null
}
$stagingAcl = Get-Acl -LiteralPath $staging
$stagingAcl.SetAccessRuleProtection($true, $true)
Set-Acl -LiteralPath $staging -AclObject $stagingAcl
$stagingAcl = Get-Acl -LiteralPath $staging
[void]$stagingAcl.RemoveAccessRule($rule)
Set-Acl -LiteralPath $staging -AclObject $stagingAcl

$acl = Get-Acl -LiteralPath $ArchiveDir
$acl.AddAccessRule($rule)
Set-Acl -LiteralPath $ArchiveDir -AclObject $acl
Write-Output "harden-worm: Deny-Delete rule set on $ArchiveDir (not on $staging)"
